"""Where a detection model comes from: a folder the user names, or the Hugging Face hub by
name, through the hub's own cache (``HF_HOME``), so that a model is downloaded once for every
program of the machine and never copied into the package."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Any, Final

from .models import DetectorError

DEFAULT_MODEL: Final = "facebook/detr-resnet-50"
# The default model's commit on the hub: the boxes a user gets do not change under them when
# the model's page does.
DEFAULT_REVISION: Final = "1d5f47bd3bdd2c4bbfa585418ffe6da5028b4c0b"
# What a detection model needs of its repository: no other weights' formats, no README.
MODEL_FILES: Final = ("config.json", "preprocessor_config.json", "*.safetensors")


def looks_like_folder(name: str) -> bool:
    """A name that can only mean a folder: a hub name is OWNER/MODEL, never ./x, /x, ~/x or x/."""
    return name.startswith((".", "/", "~")) or name.endswith(("/", os.sep)) or name.count("/") > 1


def model_folder(name: str, revision: str | None = None) -> Path:
    """The folder of a model: ``name`` itself where it is a folder, else the hub's cached copy
    of that model (downloaded into the cache first where it is not there). The default model
    is taken at its pinned revision unless another is asked for."""
    path = Path(name).expanduser()
    if path.is_dir():
        return path
    if looks_like_folder(name):
        raise DetectorError(f"{name}: no such folder")
    if revision is None and name == DEFAULT_MODEL:
        revision = DEFAULT_REVISION
    try:
        from huggingface_hub import errors, snapshot_download
    except ImportError:
        raise ImportError(
            "models are fetched by name with huggingface_hub: pip install 'kavrelin[torch]'"
        ) from None
    from huggingface_hub import utils

    bars: Any = utils
    quiet = not sys.stderr.isatty() and not bars.are_progress_bars_disabled()
    if quiet:  # a download's bar is for a person watching, not for a log
        bars.disable_progress_bars()
    try:
        return Path(snapshot_download(name, revision=revision, allow_patterns=list(MODEL_FILES)))
    except errors.RepositoryNotFoundError:
        raise DetectorError(
            f"no model {name} on the hub (or it needs a login): name an "
            f"object-detection model, or give a folder that holds one"
        ) from None
    except errors.RevisionNotFoundError:
        raise DetectorError(f"model {name} has no revision {revision}") from None
    except errors.LocalEntryNotFoundError as e:  # not cached, and the hub out of reach or refusing
        status = _refused(e)
        if status is not None:
            raise DetectorError(
                f"model {name} is not in the hub's cache ({_cache()}) and the hub refused it "
                f"(HTTP {status}): name a model it serves (or log in for a private one), or give "
                f"the folder that holds it as --detector FOLDER"
            ) from None
        at = f" --revision {revision}" if revision else ""
        raise DetectorError(
            f"model {name} is not in the hub's cache ({_cache()}) and the hub cannot be reached: "
            f"download it once where there is a network (hf download {name}{at}), or give the "
            f"folder that holds it (config.json, preprocessor_config.json and the weights) "
            f"as --detector FOLDER"
        ) from None
    finally:
        if quiet:
            bars.enable_progress_bars()


def _refused(error: BaseException) -> int | None:
    """The HTTP status with which the hub answered, where the error came of an answer and not of
    a missing network."""
    cause = error.__cause__ or error.__context__
    while cause is not None:
        status = getattr(getattr(cause, "response", None), "status_code", None)
        if isinstance(status, int):
            return status
        cause = cause.__cause__ or cause.__context__
    return None


def _cache() -> str:
    from huggingface_hub import constants

    return str(constants.HF_HUB_CACHE)
