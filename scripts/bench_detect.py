"""The detectors, side by side in one run: seconds a frame and frames a second of each kind at
two frame sizes, and `reframe --detect` against a plain loop running the same model.

    .venv/bin/python scripts/bench_detect.py [--frames 30] [--threads 4] [--sizes 640x360,1280x720] [--rounds 2]

It makes clips that pan across scikit-image's photos of people (the astronaut, the cameraman)
and a photo without anyone, at each size, a hundredth of the width a frame, exports the default model to ONNX once (into a
temporary folder) and then measures, on the same decoded frames:

- each kind's detection alone (``detr`` on PyTorch, ``onnx`` on ONNX Runtime, ``hog``), one
  frame at a time and in batches of 4;
- a plain loop: PyAV decodes, the model runs on each frame, one fixed crop of it is scaled and
  encoded with reframe's encoder settings (libx264, crf 20, preset medium);
- ``reframe`` with the same detector object, every frame, and with ``detect_every=5``, the three
  run in turn ``--rounds`` times and the fastest of each counted;
- how many of the people the every-frame run found the every-5th-frame run still has at IoU 0.5
  (its recall against that reference run), and its extra boxes, and the same of ONNX Runtime's
  boxes against PyTorch's;
- the default model as kavrelin runs it against a reference run of the same model by
  transformers' own image processor and post-processing, at score 0.9;
- the same of every Nth frame on real people's motion: the annotated boxes of the TUD frames
  (``../shared/data``, where present) taken as the boxes of every frame.

Needs the ``torch`` and ``onnx`` extras and, for HOG, ``detect``. The model comes from the hub's
cache (or is downloaded into it once). Every figure is of this run; ratios are of figures taken
side by side.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

CRF, PRESET = 20, "medium"


def make_clip(path: Path, size: tuple[int, int], frames: int) -> None:
    import av
    import numpy as np
    from PIL import Image
    from skimage import data

    width, height = size

    def scaled(a: Any) -> Any:
        image = Image.fromarray(a if a.ndim == 3 else np.stack([a] * 3, -1)).convert("RGB")
        return np.asarray(image.resize((round(image.width * height / image.height), height)))

    strip = np.concatenate(
        [
            scaled(p)
            for p in (data.astronaut(), data.coffee(), data.camera(), data.astronaut()[:, ::-1])
        ],
        1,
    )
    with av.open(str(path), "w") as out:
        stream = out.add_stream("libx264", rate=25)
        stream.codec_context.width, stream.codec_context.height = width, height
        stream.codec_context.pix_fmt = "yuv420p"
        for i in range(frames):
            # A brisk pan, a hundredth of the frame's width a frame: the people move as fast as
            # a walker near the camera does.
            x = min(strip.shape[1] - width, round(width * 0.01 * i))
            frame = av.VideoFrame.from_ndarray(
                np.ascontiguousarray(strip[:, x : x + width]), format="rgb24"
            )
            frame.pts = i
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))


def decoded(path: Path) -> list[Any]:
    import av

    with av.open(str(path)) as source:
        return [f.reformat(format="yuv420p") for f in source.decode(video=0)]


def timed_detection(detector: Any, frames: list[Any], batch: int) -> float:
    detector.batch_size = batch
    detector.detect(frames[:batch])  # warm: the first run allocates
    start = time.perf_counter()
    for k in range(0, len(frames), batch):
        detector.detect(frames[k : k + batch])
    return (time.perf_counter() - start) / len(frames)


def plain_loop(path: Path, detector: Any, out: Path, size: tuple[int, int]) -> float:
    """Decode, run the model on each frame, cut one fixed rectangle, scale it and encode it."""
    import av

    from kavrelin.video.files import cut_picture

    start = time.perf_counter()
    with av.open(str(path)) as source, av.open(str(out), "w") as sink:
        stream = source.streams.video[0]
        stream.codec_context.thread_type = "AUTO"
        enc = sink.add_stream("libx264", rate=25)
        enc.codec_context.width, enc.codec_context.height = size
        enc.codec_context.pix_fmt = "yuv420p"
        enc.codec_context.options = {"crf": str(CRF), "preset": PRESET}
        w, h = stream.codec_context.width, stream.codec_context.height
        rect = ((w - h) // 2, 0, (w - h) // 2 + h, h)
        for frame in source.decode(stream):
            detector.detect([frame])
            piece = cut_picture(frame, rect, size, False)
            piece.pts = frame.pts
            sink.mux(enc.encode(piece))
        sink.mux(enc.encode(None))
    return time.perf_counter() - start


def reframe_time(
    path: Path,
    detector: Any,
    out: Path,
    size: tuple[int, int],
    every: int,
    record: list[dict[str, Any]],
) -> float:
    import kavrelin
    from kavrelin.video import files

    real = files.plan_video

    def recording(frames: Any, **options: Any) -> Any:
        return real((record.append(f) or f for f in frames), **options)

    files.plan_video = recording
    try:
        start = time.perf_counter()
        kavrelin.reframe(
            path, out, size=size, detect=detector, detect_every=every, crf=CRF, preset=PRESET
        )
        return time.perf_counter() - start
    finally:
        files.plan_video = real


def agreement(
    reference: list[list[list[float]]], other: list[list[list[float]]]
) -> tuple[float, float, int]:
    """Recall of ``other`` against ``reference`` at IoU 0.5, its share of extra boxes, and the
    reference's number of boxes."""
    from kavrelin.detect.people import overlap

    found = extra = total = given = 0
    for ref, got in zip(reference, other, strict=True):
        used: set[int] = set()
        for r in ref:
            best = max(
                ((overlap(r, g), j) for j, g in enumerate(got) if j not in used), default=(0.0, -1)
            )
            if best[0] >= 0.5:
                used.add(best[1])
                found += 1
        total += len(ref)
        given += len(got)
        extra += len(got) - len(used)
    return found / max(1, total), extra / max(1, given), total


def against_transformers(
    detector: Any, frames: list[Any], min_score: float = 0.9
) -> tuple[float, float, int]:
    """The detector's people against a reference run of the same model by transformers' own
    image processor and post-processing (the person class at ``min_score``, no merging)."""
    import torch
    from transformers import AutoImageProcessor

    from kavrelin.detect import hub

    processor = AutoImageProcessor.from_pretrained(str(hub.model_folder(hub.DEFAULT_MODEL)))
    person = detector.person
    reference = []
    for frame in frames:
        rgb = frame.to_ndarray(format="rgb24")
        inputs = processor(images=rgb, return_tensors="pt")
        with torch.inference_mode():
            out = detector.model(**inputs)
        found = processor.post_process_object_detection(
            out, threshold=min_score, target_sizes=[rgb.shape[:2]]
        )[0]
        reference.append(
            [
                [*map(float, b), float(s)]
                for b, s, label in zip(
                    found["boxes"], found["scores"], found["labels"], strict=True
                )
                if int(label) == person
            ]
        )
    saved = detector.min_score
    detector.min_score = min_score
    try:
        ours = detector.detect(frames)
    finally:
        detector.min_score = saved
    return agreement(reference, ours)


def real_motion(steps: tuple[int, ...] = (2, 3, 5, 10)) -> None:
    """Every Nth frame against every frame on real people's motion: the annotated boxes of the
    TUD frames (../shared/data, or $KAVRELIN_DATA) taken as a detector's on every frame."""
    import json
    import os

    from kavrelin.detect.every import detect_every

    data = Path(
        os.environ.get("KAVRELIN_DATA") or Path(__file__).resolve().parents[2] / "shared" / "data"
    )
    path = data / "tud-frames.jsonl"
    if not path.exists():
        print(f"every Nth frame on real motion: {path} not found, left out")
        return
    sequences: dict[str, list[dict[str, Any]]] = {}
    for line in path.read_text().splitlines():
        scene = json.loads(line)
        sequences.setdefault(scene["sequence"], []).append(scene)
    reference: list[list[list[float]]] = []
    for scenes in sequences.values():
        scenes.sort(key=lambda s: s["frame"])
        reference += [[[*b[:4], 1.0] for b in s["boxes"]] for s in scenes]
    print(
        "| every Nth frame, real motion (TUD, annotated boxes as the reference) | recall at IoU 0.5 | extra |"
    )
    print("|---|---|---|")
    for step in steps:
        drawn: list[list[list[float]]] = []
        start = 0
        for scenes in sequences.values():
            ref = reference[start : start + len(scenes)]
            start += len(scenes)
            drawn += [
                boxes
                for _, boxes in detect_every(
                    list(range(len(ref))), lambda fs, ref=ref: [ref[f] for f in fs], step
                )
            ]
        recall, extra, total = agreement(reference, drawn)
        print(
            f"| {step} ({total} people in {len(reference)} frames) | {recall:.3f} | {extra:.3f} |"
        )
    print()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--sizes", default="640x360,1280x720")
    parser.add_argument(
        "--rounds", type=int, default=2, help="runs of each loop, the fastest counted"
    )
    args = parser.parse_args()
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]

    from kavrelin.detect import export_onnx, load_detector

    real_motion()
    with tempfile.TemporaryDirectory() as work_name:
        work = Path(work_name)
        start = time.perf_counter()
        detr = load_detector(threads=args.threads, min_score=0.5)
        detr_start = time.perf_counter() - start
        export_onnx(work / "onnx")
        start = time.perf_counter()
        onnx = load_detector(str(work / "onnx"), threads=args.threads, min_score=0.5)
        onnx_start = time.perf_counter() - start
        kinds: list[tuple[str, Any]] = [("detr", detr), ("onnx", onnx)]
        try:
            kinds.append(("hog", load_detector("hog")))
        except ImportError:
            print("hog: OpenCV not installed, left out", file=sys.stderr)
        print(
            f"start-up: detr {detr_start:.1f} s, onnx {onnx_start:.1f} s (model loaded, {args.threads} threads)"
        )
        print()
        print("| kind | frame | batch | s a frame | frames a second |")
        print("|---|---|---|---|---|")
        for size in sizes:
            clip = work / f"clip-{size[0]}.mp4"
            make_clip(clip, size, args.frames)
            frames = decoded(clip)
            for name, detector in kinds:
                for batch in (1, 4) if name != "hog" else (1,):
                    s = timed_detection(detector, frames, batch)
                    print(f"| {name} | {size[0]}x{size[1]} | {batch} | {s:.3f} | {1 / s:.2f} |")
            detr.batch_size = onnx.batch_size = 1
            torch_boxes, onnx_boxes = detr.detect(frames), onnx.detect(frames)
            recall, extra, total = agreement(torch_boxes, onnx_boxes)
            print(
                f"|   onnx against detr | {size[0]}x{size[1]} | | recall {recall:.3f} | extra {extra:.3f} ({total} people) |"
            )
            recall, extra, total = against_transformers(detr, frames)
            print(
                f"|   detr against transformers' own run, score 0.9 | {size[0]}x{size[1]} | | recall {recall:.3f} | "
                f"extra {extra:.3f} ({total} people) |"
            )
        print()
        print(
            "| frame | detector | plain loop s | reframe s | ratio | reframe --detect-every 5 s | speed-up | "
            "recall (every 5th) | extra |"
        )
        print("|---|---|---|---|---|---|---|---|---|")
        for size in sizes:
            clip = work / f"clip-{size[0]}.mp4"
            out = (size[1] // 2 * 2, size[1] // 2 * 2)
            for name, detector in kinds[:2]:
                # Alternately, the fastest of the rounds: the machine's other load comes and goes.
                plain = full = sparse = float("inf")
                for _ in range(args.rounds):
                    every_frame: list[dict[str, Any]] = []
                    fifth: list[dict[str, Any]] = []
                    plain = min(plain, plain_loop(clip, detector, work / "plain.mp4", out))
                    full = min(
                        full, reframe_time(clip, detector, work / "r1.mp4", out, 1, every_frame)
                    )
                    sparse = min(
                        sparse, reframe_time(clip, detector, work / "r5.mp4", out, 5, fifth)
                    )
                recall, extra, _ = agreement(
                    [f["boxes"] for f in every_frame], [f["boxes"] for f in fifth]
                )
                print(
                    f"| {size[0]}x{size[1]} | {name} | {plain:.1f} | {full:.1f} | {full / plain:.2f} | "
                    f"{sparse:.1f} | {full / sparse:.1f}x | {recall:.3f} | {extra:.3f} |"
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
