"""kavrelin.plan_many: in-process, over worker processes and over a Dask cluster, the same plans."""

import itertools
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import real_scenes

import kavrelin


def synthetic_scenes(count):
    for i in range(count):
        boxes = [
            (50 + 97 * k % 1700, 100 + 31 * k % 600, 150 + 97 * k % 1700, 400 + 31 * k % 600)
            for k in range(i % 9)
        ]
        yield {"id": i, "width": 1920, "height": 1080, "boxes": boxes}


def as_json(plans):
    return [p.to_json() for p in plans]


def test_serial_matches_plan_and_keeps_order():
    scenes = list(synthetic_scenes(40))
    plans = list(kavrelin.plan_many(scenes, jobs=1))
    # Each plan carries its scene's own field, the id, which shows the order too.
    assert [p.to_dict() for p in plans] == [
        {"id": s["id"], **kavrelin.plan(s["boxes"], s["width"], s["height"]).to_dict()}
        for s in scenes
    ]


def test_worker_processes_and_executors_give_the_same_plans():
    scenes = list(synthetic_scenes(300))
    serial = as_json(kavrelin.plan_many(scenes, jobs=1, padding=10))
    assert as_json(kavrelin.plan_many(scenes, jobs=2, chunk_size=7, padding=10)) == serial
    with ThreadPoolExecutor(3) as pool:
        assert (
            as_json(kavrelin.plan_many(scenes, executor=pool, chunk_size=1, padding=10)) == serial
        )


def test_scene_settings_override_the_defaults():
    scene = {
        "width": 1920,
        "height": 1080,
        "boxes": [(100, 200, 300, 600)],
        "padding": 0,
        "config": {"enable_aspect_ratio_fix": False},
    }
    [p] = kavrelin.plan_many([scene], jobs=1, padding=50, config={"target_aspect_ratio": 3})
    assert p.crops == ((100, 200, 300, 600),)
    cfg = kavrelin.Config()
    cfg.target_aspect_ratio = 2.0
    [p] = kavrelin.plan_many([{**scene, "config": {}}], jobs=2, padding=0, config=cfg)
    assert p.crops == kavrelin.plan(scene["boxes"], 1920, 1080, padding=0, config=cfg).crops


def test_a_bad_scene_is_raised_after_the_plans_before_it():
    scenes = list(synthetic_scenes(10))
    scenes[6] = {"width": 1920, "height": 1080}
    got = []
    with pytest.raises(kavrelin.SceneError, match="scene 6: missing 'boxes'"):
        for p in kavrelin.plan_many(scenes, jobs=2, chunk_size=2):
            got.append(p)
    assert len(got) == 6


def test_input_is_read_lazily():
    # An endless input works: only a bounded window of chunks is read ahead.
    endless = itertools.cycle(synthetic_scenes(5))
    plans = list(itertools.islice(kavrelin.plan_many(endless, jobs=2, chunk_size=4), 25))
    assert len(plans) == 25


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.filterwarnings("ignore::ResourceWarning")
@pytest.mark.filterwarnings("ignore::UserWarning")
def test_dask_cluster_gives_the_serial_plans():
    distributed = pytest.importorskip("distributed")
    # The real street scenes where they are on this machine, else made-up ones.
    scenes = real_scenes("citypersons-scenes.jsonl") or list(synthetic_scenes(2000))
    serial = as_json(kavrelin.plan_many(scenes, jobs=1))
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster:
        with distributed.Client(cluster) as client:
            executor = client.get_executor()
            assert as_json(kavrelin.plan_many(scenes, executor=executor)) == serial


def test_on_error_skip_yields_a_record_in_place_of_each_bad_scene():
    scenes = list(synthetic_scenes(8))
    scenes[2] = {"width": 0, "height": 1080, "boxes": []}
    scenes[5] = "not a scene"
    for jobs in (None, 2):
        got = list(kavrelin.plan_many(scenes, jobs=jobs, chunk_size=3, on_error="skip"))
        assert got[2] == kavrelin.Unplanned(2, "width must be at least 1, not 0")
        assert got[5] == kavrelin.Unplanned(
            5, 'a scene is an object with width, height and boxes, not "not a scene"'
        )
        good = [i for i in range(8) if i not in (2, 5)]
        assert as_json(got[i] for i in good) == as_json(
            kavrelin.plan_many([scenes[i] for i in good])
        )


@pytest.mark.parametrize(
    "options, message",
    [
        ({"jobs": 2, "executor": "pool"}, "jobs or executor, not both"),
        ({"jobs": 1, "executor": "pool"}, "jobs or executor, not both"),
        ({"jobs": -1}, "jobs must be 0"),
        ({"on_error": "ignore"}, "on_error must be"),
    ],
    ids=["both", "both-one", "negative", "on-error"],
)
def test_refused_batch_settings(options, message):
    with ThreadPoolExecutor(1) as pool:
        if options.get("executor") == "pool":
            options = {**options, "executor": pool}
        with pytest.raises(ValueError, match=message):
            list(kavrelin.plan_many(synthetic_scenes(3), **options))


def test_by_default_batches_plan_in_this_process(monkeypatch):
    def no_workers():
        raise AssertionError("started worker processes")

    monkeypatch.setattr("kavrelin.batch._worker_start", no_workers)
    assert len(list(kavrelin.plan_many(synthetic_scenes(30)))) == 30


@pytest.mark.parametrize("run", ["plan_many", "command line"])
def test_jobs_0_starts_one_worker_per_cpu_the_process_may_use(tmp_path, monkeypatch, run):
    import concurrent.futures
    import json
    import os

    import kavrelin.batch
    from kavrelin.cli import main

    started = []

    class Workers(ThreadPoolExecutor):
        def __init__(self, max_workers, **options):
            started.append(max_workers)
            super().__init__(max_workers)

    class Forked(kavrelin.batch.PipeWorkers):
        def __init__(self, count, function):
            started.append(count)
            super().__init__(count, function)

    # Four CPUs of which this process may run on two, as under taskset or in a container.
    monkeypatch.setattr(os, "cpu_count", lambda: 4)
    monkeypatch.setattr(os, "process_cpu_count", lambda: 2)
    # Workers forked over pipes where forking is safe, else an executor's.
    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", Workers)
    monkeypatch.setattr(kavrelin.batch, "PipeWorkers", Forked)
    scenes = list(synthetic_scenes(5))
    if run == "plan_many":
        assert len(list(kavrelin.plan_many(scenes, jobs=0))) == 5
    else:
        path = tmp_path / "scenes.jsonl"
        path.write_text("".join(json.dumps(s) + "\n" for s in scenes))
        assert main(["plan", str(path), "-o", str(tmp_path / "plans.jsonl"), "--jobs", "0"]) == 0
    assert started == [2]


def test_a_slow_chunk_does_not_hold_up_the_others():
    # The oldest chunk is held until many after it have run: the workers get new chunks as
    # any chunk finishes (up to the window of chunks not yet yielded), not only the oldest.
    from kavrelin.batch import ordered_map

    release = threading.Event()
    ran = []

    def work(i):
        if i == 0:
            release.wait(timeout=5)
            return (i, len(ran))
        ran.append(i)
        if len(ran) == 12:
            release.set()
        return (i, None)

    with ThreadPoolExecutor(4) as pool:
        done = list(ordered_map(work, range(40), workers=2, executor=pool, chunk_size=1))
    assert [i for i, _ in done] == list(range(40))
    assert done[0][1] >= 12, "the chunks after the oldest waited for it"


# ordered_map over forked workers, in a process of its own: a test process may run threads (a
# Dask client leaves one), and then workers start another way.
FORKED_MAP = """
import os, sys, time
import kavrelin.batch as batch
assert batch._worker_start() is None, "not forked over pipes"
def work(item):
    i, _ = item
    if i == {fail}:
        raise ValueError(f"bad {{i}}")
    if i == {die}:
        os._exit(3)
    if i == {slow}:
        time.sleep(0.3)
    return str(i) * {result_size}
got = []
try:
    for result in batch.ordered_map(work, ((i, "x" * {item_size}) for i in range(60)), workers=3,
                                    chunk_size={chunk}):
        got.append(result)
except Exception as e:
    print(type(e).__name__, e)
print(len(got), all(result == str(i) * {result_size} for i, result in enumerate(got)))
"""


@pytest.mark.parametrize(
    "case, expected",
    [
        ({"chunk": 1, "slow": 0}, ["60 True"]),
        # A chunk or result of megabytes, more than a pipe holds: neither side waits for the
        # other forever, and a message is read to its end and no further.
        ({"chunk": 4, "result_size": 400_000}, ["60 True"]),
        ({"chunk": 4, "item_size": 1_500_000, "result_size": 400_000}, ["60 True"]),
        ({"chunk": 3, "fail": 25}, ["ValueError bad 25", "24 True"]),
        ({"chunk": 3, "die": 25}, ["ChildProcessError a worker process ended unexpectedly"]),
    ],
    ids=["first-slow", "large-results", "large-both", "raises", "worker-dies"],
)
def test_forked_workers_keep_order_and_errors(case, expected):
    import subprocess
    import sys

    script = FORKED_MAP.format(
        **{"fail": -1, "die": -1, "slow": -1, "result_size": 1, "item_size": 1, **case}
    )
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    out = run.stdout.splitlines()
    assert out[: len(expected)] == expected
    if "die" in case:  # what came before the worker died is whole and in order
        count, whole = out[-1].split()
        assert int(count) <= 24 and whole == "True"


STOPPED_MAP = """
import os, sys, time
import kavrelin.batch as batch
ran = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT)
def work(i):
    time.sleep(0.3)
    os.write(ran, b"%d\\n" % i)
    return i
results = batch.ordered_map(work, range(30), workers=3, chunk_size=1)
assert next(results) == 0
results.close()
"""


def test_stopped_forked_workers_finish_what_they_hold_and_take_no_more(tmp_path):
    import subprocess
    import sys

    # Three workers each hold the chunk they work on and the next: when the first result is
    # taken and the rest refused, each finishes the chunk in hand, but none starts another.
    ran = tmp_path / "ran"
    subprocess.run([sys.executable, "-c", STOPPED_MAP, str(ran)], check=True, timeout=120)
    done = sorted(map(int, ran.read_text().split()))
    assert done[:3] == [0, 1, 2] and len(done) <= 6
