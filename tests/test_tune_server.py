"""kavrelin tune's server, without a browser: the URL first, the loopback address only, the Host
check against DNS rebinding, nothing served but the page, the scenes and their photos under the
rules of kavrelin crop, nothing written, and a plain word where the engine file is missing."""

import http.client
import json
import os
import socket
import subprocess
import sys
import threading

import pytest

import kavrelin.tune as tune
from kavrelin.cli import main

Image = pytest.importorskip("PIL.Image")

needs_engine = pytest.mark.skipif(
    not (tune.STATIC / tune.ENGINE_FILE).is_file(),
    reason="the page's engine is not built (scripts/build_wasm.sh)",
)


def make_photo(path, width=64, height=48):
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", (width, height), (90, 120, 150)).save(path)
    return path


def scene(image=None, width=64, height=48, **extra):
    out = {"width": width, "height": height, "boxes": [[5, 5, 20, 30], [30, 10, 50, 40]], **extra}
    if image is not None:
        out["image"] = image
    return out


@pytest.fixture
def folder(tmp_path):
    """Scenes beside a photos folder, with a secret outside it and a link that leads there."""
    photos = tmp_path / "photos"
    make_photo(photos / "a.png")
    make_photo(photos / "sub" / "b.jpg")
    make_photo(photos / "small.png", 32, 24)
    secret = make_photo(tmp_path / "secret.png")
    (photos / "link.png").symlink_to(secret)
    lines = [
        scene("a.png"),
        scene("sub/b.jpg"),
        scene("../secret.png"),
        scene(str(secret)),
        scene("link.png"),
        scene("missing.png"),
        scene("small.png"),
        scene(),
        "not json",
        scene("a.png", width=0),
    ]
    scenes = tmp_path / "scenes.jsonl"
    scenes.write_text("".join((x if isinstance(x, str) else json.dumps(x)) + "\n" for x in lines))
    return tmp_path


@pytest.fixture
def server(folder):
    if not (tune.STATIC / tune.ENGINE_FILE).is_file():
        pytest.skip("the page's engine is not built (scripts/build_wasm.sh)")
    s = tune.serve(folder / "scenes.jsonl", folder / "photos", port=0)
    thread = threading.Thread(target=s.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield s
    s.shutdown()
    s.server_close()


def get(server, path, host=None, method="GET", headers=(), keyed=True):
    """A request for ``path`` inside the page's keyed address (``keyed=False``: as given)."""
    connection = http.client.HTTPConnection(tune.LOOPBACK, server.port, timeout=10)
    if keyed and path.startswith("/"):
        path = server.base + path[1:]
    try:
        connection.putrequest(method, path, skip_host=True)
        connection.putheader("Host", host if host is not None else f"127.0.0.1:{server.port}")
        for name, value in headers:
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def test_the_page_its_files_and_the_scenes_are_served(server):
    for path, kind in [
        ("/", "text/html"),
        ("/index.html", "text/html"),
        ("/tune.js", "text/javascript"),
        ("/kavrelin.wasm", "application/wasm"),
        ("/scenes.json", "application/json"),
    ]:
        status, got, body = get(server, path)
        assert (status, got.split(";")[0]) == (200, kind), path
        assert body
    data = json.loads(get(server, "/scenes.json")[2])
    assert data["file"] == "scenes.jsonl"
    assert [e["line"] for e in data["scenes"]] == list(range(1, 11))
    assert data["default_texts"] == {
        "w_diou": "10",
        "w_expansion": "5",
        "crop_count_penalty": "50",
        "nms_threshold": "0.3",
        "target_aspect_ratio": "1",
    }
    by_line = {e["line"]: e for e in data["scenes"]}
    assert by_line[1]["label"] == "a.png" and by_line[8]["label"] == "line 8"
    assert by_line[9]["error"].startswith("not JSON")
    assert by_line[10]["error"] == "width must be at least 1, not 0"
    assert [e["photo"] for e in data["scenes"]] == [
        True,
        True,
        False,
        False,
        False,
        False,
        True,
        False,
        False,
        False,
    ]


def test_the_doubts_of_a_scene_are_those_of_kavrelin_plan(server, folder):
    assert json.loads(get(server, "/doubts/1")[2]) == {
        "xywh normalized": [
            "no box touches the 64 x 48 image: boxes from another image's coordinates?"
        ],
        "xyxy normalized": [
            "no box touches the 64 x 48 image: boxes from another image's coordinates?"
        ],
    }
    assert json.loads(get(server, "/doubts/9")[2]) == {}  # not JSON
    assert get(server, "/doubts/99")[0] == 200


@pytest.mark.parametrize(
    ("host", "status"),
    [
        ("127.0.0.1:{port}", 200),
        ("localhost:{port}", 200),
        ("LOCALHOST:{port}", 200),
        ("evil.example:{port}", 403),  # a rebound name: a page elsewhere reaching in
        ("127.0.0.1", 403),
        ("127.0.0.1:1", 403),
        ("", 403),
    ],
)
def test_only_requests_for_its_own_address_are_answered(server, host, status):
    for path in ("/", "/scenes.json", "/photo/1", "/kavrelin.wasm"):
        got, _, body = get(server, path, host=host.format(port=server.port))
        assert got == status, (host, path)
        if status == 403:
            assert b"answers only at" in body


def test_requests_from_other_sites_are_refused(server):
    for site, status in [
        ("cross-site", 403),
        ("same-site", 403),
        ("same-origin", 200),
        ("none", 200),
    ]:
        assert get(server, "/photo/1", headers=[("Sec-Fetch-Site", site)])[0] == status, site


@pytest.mark.parametrize(
    ("path", "status", "says"),
    [
        ("/photo/1", 200, None),
        ("/photo/2", 200, None),
        ("/photo/3", 404, "outside the photos folder"),  # ../secret.png
        ("/photo/4", 404, "not a path relative"),  # an absolute path
        ("/photo/5", 404, "outside the photos folder"),  # a link that leads out
        ("/photo/6", 404, "no photo 'missing.png'"),
        ("/photo/7", 404, None),  # served by its scene's rules below
        ("/photo/8", 404, "no photo"),  # a scene without an image field
        ("/photo/99", 404, "no photo"),
        ("/photo/-1", 404, "not found"),
        ("/photo/%31", 404, "not found"),
        ("/photo/../secret.png", 404, "not found"),
        ("/../secret.png", 404, "not found"),
        ("/static/tune.js", 404, "not found"),
        ("/__init__.py", 404, "not found"),
        ("//etc/passwd", 404, "not found"),
        ("http://127.0.0.1/../../etc/passwd", 403, "with its key"),
        ("/photo/" + "9" * 5000, 404, "not found"),
    ],
)
def test_nothing_but_its_files_and_the_scenes_photos_is_served(server, folder, path, status, says):
    if path == "/photo/7":
        # A photo of another size than its scene's is refused with the reason, as draw does.
        got, _, body = get(server, path)
        assert got == 409 and b"the photo is 32 x 24, its scene 64 x 48" in body
        return
    got, kind, body = get(server, path)
    assert got == status, body
    if says is not None:
        assert says.encode() in body
    if status == 200:
        assert (
            body
            == (folder / "photos" / ("a.png" if path.endswith("1") else "sub/b.jpg")).read_bytes()
        )
        assert kind in ("image/png", "image/jpeg")


def test_a_photo_replaced_by_a_link_after_the_start_is_refused(server, folder):
    photo = folder / "photos" / "a.png"
    photo.unlink()
    photo.symlink_to(folder / "secret.png")
    got, _, body = get(server, "/photo/1")
    assert got == 409 and b"outside the photos folder" in body


def test_only_get_and_head_are_answered_and_head_sends_no_body(server):
    assert get(server, "/", method="POST")[0] == 501
    assert get(server, "/", method="PUT")[0] == 501
    status, _, body = get(server, "/", method="HEAD")
    assert (status, body) == (200, b"")


def test_every_answer_keeps_other_sites_out(server):
    connection = http.client.HTTPConnection(tune.LOOPBACK, server.port, timeout=10)
    connection.request("GET", server.base)
    response = connection.getresponse()
    response.read()
    assert response.getheader("Cross-Origin-Resource-Policy") == "same-origin"
    assert response.getheader("X-Content-Type-Options") == "nosniff"
    assert "frame-ancestors 'none'" in response.getheader("Content-Security-Policy")
    connection.close()


def test_it_listens_on_the_loopback_address_only(server):
    assert server.server_address[0] == "127.0.0.1"
    addresses = {
        info[4][0] for info in socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET)
    }
    for address in addresses - {"127.0.0.1"}:
        with pytest.raises(OSError), socket.create_connection((address, server.port), timeout=2):
            pass


def snapshot(root):
    return {(p, os.lstat(p).st_mtime_ns, os.lstat(p).st_size) for p in root.rglob("*")}


def test_it_writes_nothing(server, folder):
    before = snapshot(folder)
    for path in (
        "/",
        "/tune.js",
        "/kavrelin.wasm",
        "/scenes.json",
        "/photo/1",
        "/photo/2",
        "/photo/3",
        "/nothing",
    ):
        get(server, path)
    assert snapshot(folder) == before


@needs_engine
def test_the_command_prints_the_url_first_and_serves_the_page(folder):
    with subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kavrelin",
            "tune",
            str(folder / "scenes.jsonl"),
            "--images",
            str(folder / "photos"),
            "--port",
            "0",
            "--no-browser",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    ) as child:
        url = child.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and url.endswith("/")
        port, key = url.removeprefix("http://127.0.0.1:").rstrip("/").split("/")
        assert len(key) >= 32
        connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
        connection.request("GET", f"/{key}/scenes.json")
        assert len(json.loads(connection.getresponse().read())["scenes"]) == 10
        connection.close()
        # A second server on the same port says what to do.
        taken = subprocess.run(
            [
                sys.executable,
                "-m",
                "kavrelin",
                "tune",
                str(folder / "scenes.jsonl"),
                "--port",
                port,
                "--no-browser",
            ],
            capture_output=True,
            text=True,
        )
        assert taken.returncode == 1
        assert taken.stderr.strip() == (
            f"kavrelin tune: port {port} is in use: give another with "
            f"--port, or --port 0 for a free one"
        )
        child.terminate()


def test_a_missing_engine_file_is_told_plainly(folder, monkeypatch, capsys):
    monkeypatch.setattr(tune, "STATIC", folder / "nowhere")
    assert main(["tune", str(folder / "scenes.jsonl"), "--port", "0", "--no-browser"]) == 1
    err = capsys.readouterr().err.strip()
    assert err.startswith("kavrelin tune: the tuning page's engine ")
    assert "kavrelin.wasm is missing from this installation" in err
    assert "scripts/build_wasm.sh" in err


@pytest.mark.parametrize(
    ("args", "status", "says"),
    [
        (["missing.jsonl"], 1, 'kavrelin tune: "missing.jsonl": No such file or directory'),
        (
            ["scenes.jsonl", "--images", "no-such-folder"],
            2,
            'kavrelin tune: error: --images "no-such-folder" is not a folder',
        ),
    ],
)
@needs_engine
def test_files_that_cannot_be_had_are_one_line(folder, monkeypatch, capsys, args, status, says):
    monkeypatch.chdir(folder)
    assert main(["tune", *args, "--port", "0", "--no-browser"]) == status
    assert capsys.readouterr().err.strip().splitlines()[-1] == says


@pytest.mark.parametrize("port", ["-1", "65536", "http"])
def test_a_port_out_of_range_is_refused(port, capsys):
    with pytest.raises(SystemExit) as stopped:
        main(["tune", "x.jsonl", "--port", port])
    assert stopped.value.code == 2
    assert "takes a port number 0 to 65535" in capsys.readouterr().err


def test_the_server_loads_only_with_the_command():
    code = (
        "import sys, kavrelin.cli; kavrelin.cli.build_parser(); "
        "print('http.server' in sys.modules, 'kavrelin.tune' in sys.modules)"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.split() == ["False", "False"]


@pytest.mark.parametrize(
    "path",
    [
        "/",
        "/index.html",
        "/tune.js",
        "/kavrelin.wasm",
        "/scenes.json",
        "/photo/1",
        "/doubts/1",
        "/nothing",
    ],
)
@pytest.mark.parametrize("key", ["", "wrong-key/", "KEY"], ids=["none", "wrong", "cut-short"])
def test_nothing_is_served_without_the_key_of_the_printed_address(server, path, key):
    # Another user of the machine reaches the port, but not the key that only the URL holds.
    key = server.key[:-1] + "/" if key == "KEY" else key
    status, _, body = get(server, "/" + key + path[1:], keyed=False)
    assert status == 403 and b"with its key" in body
    assert get(server, path)[0] in (200, 404)


def test_the_page_sets_a_cookie_that_leads_its_holder_to_the_keyed_address(server):
    connection = http.client.HTTPConnection(tune.LOOPBACK, server.port, timeout=10)
    connection.request("GET", server.base)
    response = connection.getresponse()
    response.read()
    cookie = response.getheader("Set-Cookie")
    assert cookie.startswith(f"kavrelin-tune-{server.port}={server.key};")
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    connection.close()
    held = [("Cookie", f"kavrelin-tune-{server.port}={server.key}")]
    for path, to in [
        ("/", server.base),
        ("/photo/1", server.base + "photo/1"),
        (server.base[:-1], server.base),
    ]:
        connection = http.client.HTTPConnection(tune.LOOPBACK, server.port, timeout=10)
        connection.request(
            "GET", path, headers={"Host": f"127.0.0.1:{server.port}", "Cookie": held[0][1]}
        )
        response = connection.getresponse()
        assert (response.status, response.getheader("Location")) == (303, to), path
        connection.close()
    wrong = [("Cookie", f"kavrelin-tune-{server.port}={server.key[::-1]}")]
    assert get(server, "/photo/1", headers=wrong, keyed=False)[0] == 403


def test_idle_and_slow_connections_do_not_hold_the_page_up(server, monkeypatch):
    idle = [
        socket.create_connection((tune.LOOPBACK, server.port)) for _ in range(tune.MAX_WAITING + 50)
    ]
    slow = []
    for _ in range(tune.WORKERS * 2):  # a request begun and never finished
        s = socket.create_connection((tune.LOOPBACK, server.port))
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        slow.append(s)
    try:
        for _ in range(3):
            assert get(server, "/scenes.json")[0] == 200
        too_long = socket.create_connection((tune.LOOPBACK, server.port), timeout=10)
        too_long.sendall(b"GET /" + b"x" * (tune.MAX_REQUEST_BYTES + 10))
        assert too_long.recv(100).startswith(b"HTTP/1.0 431")
        too_long.close()
    finally:
        for s in idle + slow:
            s.close()


def test_a_fault_while_answering_is_an_error_status(server, monkeypatch):
    def broken(scene):
        raise RuntimeError("a fault of ours")

    monkeypatch.setattr(tune, "scene_doubts", broken)
    status, _, body = get(server, "/doubts/1")
    assert status == 500 and b"cannot answer this (RuntimeError)" in body
    assert get(server, "/scenes.json")[0] == 200


def test_a_photo_is_decoded_once_however_many_ask_for_it(tmp_path, monkeypatch):
    if not (tune.STATIC / tune.ENGINE_FILE).is_file():
        pytest.skip("the page's engine is not built (scripts/build_wasm.sh)")
    import kavrelin.photos as photos

    make_photo(tmp_path / "p" / "a.tif", 640, 480)
    (tmp_path / "s.jsonl").write_text(json.dumps(scene("a.tif", 640, 480)) + "\n")
    calls, real = [], photos.embeddable

    def counted(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(photos, "embeddable", counted)
    s = tune.serve(tmp_path / "s.jsonl", tmp_path / "p", port=0)
    thread = threading.Thread(target=s.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        bodies = []
        requests = [
            threading.Thread(target=lambda: bodies.append(get(s, "/photo/1"))) for _ in range(8)
        ]
        for r in requests:
            r.start()
        for r in requests:
            r.join()
        assert [b[:2] for b in bodies] == [(200, "image/png")] * 8
        assert len({b[2] for b in bodies}) == 1 and len(calls) == 1
    finally:
        s.shutdown()
        s.server_close()


def test_scene_files_are_read_within_limits(folder, monkeypatch):
    lines = [
        json.dumps(scene("a.png")),
        json.dumps({**scene("a.png"), "pad": "x" * 500}),
        json.dumps(scene("a.png", boxes=[[1, 1, 5, 5]] * 9)),
    ]
    path = folder / "limits.jsonl"
    path.write_text("\n".join(lines) + "\n")
    entries = tune.read_scenes(path, folder / "photos", max_line_bytes=400, max_boxes=8)
    assert [e.error for e in entries] == [
        None,
        f"a line of {len(lines[1]) + 1} bytes, longer than the limit of 400 (--max-line-bytes raises it)",
        "9 boxes, more than the limit of 8 (--max-boxes raises it)",
    ]
    monkeypatch.setattr(tune, "MAX_SCENE_FILE_BYTES", 500)
    with pytest.raises(ValueError, match="more than 500 bytes of scenes"):
        tune.read_scenes(path, folder / "photos")
    with pytest.raises(ValueError, match="bytes of scenes"):  # a file without end
        tune.read_scenes("/dev/zero")
