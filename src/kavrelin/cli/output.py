"""The output folder of ``kavrelin crop``, written the way tools people trust with their files
write (git, rsync): one run at a time, held by a lock; every file written under a temporary name
in its own folder and renamed; never through a symbolic link, never into a folder that is a link
out of the output folder; and a journal of each picture, written before its rename, so that a
killed run leaves nothing a rerun cannot tell apart from the user's own files.

Files of the folder besides the pictures:

- the manifest (``manifest.jsonl``): one plan record per line, with its pictures. It is written
  to a temporary file and renamed when the run ends, so that it is whole and true at all times;
- ``.kavrelin-journal.jsonl``: the pictures of runs that ended before their manifest was
  renamed (killed), read by the next run and removed once the manifest lists them;
- ``.kavrelin-*.part``: a file being written, removed by the next run if a kill left it.
"""

from __future__ import annotations

import errno
import os
import stat
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

from ..photos import TEMPORARY_PREFIX, TEMPORARY_SUFFIX, PhotoError, temporary_name
from .common import CommandError
from .lines import dumps_line, loads_line, quoted

JOURNAL = ".kavrelin-journal.jsonl"
_DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
_NEW_FILE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW


def open_folder(root: str, parts: Sequence[str]) -> int:
    """A descriptor of the folder ``root/parts...``, made where missing. A part that is a
    symbolic link, or not a folder, is refused: nothing is written outside ``root``."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for depth, part in enumerate(parts):
            try:
                inner = os.open(part, _DIRECTORY, dir_fd=fd)
            except FileNotFoundError:
                try:
                    os.mkdir(part, dir_fd=fd)
                except FileExistsError:
                    pass  # made meanwhile; opened below all the same
                inner = os.open(part, _DIRECTORY, dir_fd=fd)
            except OSError as e:
                if e.errno not in (errno.ELOOP, errno.ENOTDIR):
                    raise
                where = "/".join(parts[:depth + 1])
                raise PhotoError(f"{quoted(where)} in the output folder is a symbolic link or "
                                 f"not a folder: nothing is written through it") from None
            os.close(fd)
            fd = inner
    except BaseException:
        os.close(fd)
        raise
    return fd


def file_size(folder: int, name: str) -> int | None:
    """The size of a regular file in a folder; None where there is none; -1 for anything else
    there (a link, a folder, a FIFO), which is never taken for a picture."""
    try:
        st = os.stat(name, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else -1


def write_file(folder: int, name: str, write: Any, before_rename: Any = None) -> int:
    """Writes a file whole or not at all: ``write(f)`` into a temporary file of the folder
    (with the umask's permissions), then ``before_rename(size)``, then the rename. Returns the
    size written."""
    temporary = temporary_name()
    fd = os.open(temporary, _NEW_FILE, 0o666, dir_fd=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            size = f.tell()
        if before_rename is not None:
            before_rename(size)
        os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=folder)
        except OSError:
            pass
        raise
    return size


def append_journal(output: str, entry: dict[str, Any]) -> None:
    """One line of the journal, appended in a single write."""
    fd = os.open(os.path.join(output, JOURNAL), os.O_WRONLY | os.O_APPEND | os.O_CREAT
                 | os.O_NOFOLLOW, 0o666)
    try:
        os.write(fd, (dumps_line(entry) + "\n").encode("utf-8"))
    finally:
        os.close(fd)


def read_records(path: Path) -> Iterator[Any]:
    """The readable lines of a file of JSON lines (a manifest, the journal), refused where the
    file is a symbolic link; nothing where there is no file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except FileNotFoundError:
        return
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise CommandError("is a symbolic link: kavrelin neither reads nor writes through "
                               "it", quoted(path)) from None
        raise
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise CommandError("is not a regular file", quoted(path))
        for raw in f:
            try:
                yield loads_line(raw.decode("utf-8"))
            except (ValueError, RecursionError):
                continue  # a torn last line of a full disk: what it named is cut again


class OutputFolder:
    """The output folder of one run, locked for it: a second run into the same folder is
    refused while this one holds it."""

    def __init__(self, path: str) -> None:
        os.makedirs(path, exist_ok=True)
        self.path = Path(path)
        self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        import fcntl

        try:
            # On the folder itself, so that no lock file is left behind.
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise CommandError("another kavrelin crop is writing into this folder: wait for it "
                               "to end, or give another --output", quoted(path)) from None

    def close(self) -> None:
        os.close(self.fd)  # and with it the lock

    def remove_leftovers(self) -> int:
        """Removes the temporary files that killed runs left; returns how many."""
        removed = 0
        for top, folders, files in os.walk(self.path):  # links to folders are not followed
            for name in files:
                if name.startswith(TEMPORARY_PREFIX) and name.endswith(TEMPORARY_SUFFIX):
                    try:
                        os.unlink(os.path.join(top, name))
                        removed += 1
                    except FileNotFoundError:
                        pass
        return removed

    def new_manifest(self) -> tuple[str, Any]:
        """A temporary file for the manifest, and its stream."""
        name = temporary_name()
        fd = os.open(name, _NEW_FILE, 0o666, dir_fd=self.fd)
        return name, os.fdopen(fd, "w", encoding="utf-8")

    def replace(self, temporary: str, name: str) -> None:
        os.replace(temporary, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)

    def still_there(self, picture: dict[str, Any]) -> bool:
        """Whether a listed picture is in the folder with its listed size."""
        output = picture.get("output")
        if not isinstance(output, str):
            return False
        parts = Path(output).parts
        try:
            folder = open_folder(str(self.path), parts[:-1]) if len(parts) > 1 else os.dup(self.fd)
        except (OSError, PhotoError):
            return False
        try:
            return file_size(folder, parts[-1]) == picture.get("bytes")
        finally:
            os.close(folder)

    def rewrite_journal(self, entries: list[dict[str, Any]]) -> None:
        """The journal with only ``entries``, or none at all."""
        if not entries:
            try:
                os.unlink(JOURNAL, dir_fd=self.fd)
            except FileNotFoundError:
                pass
            return
        text = "".join(dumps_line(e) + "\n" for e in entries).encode("utf-8")
        write_file(self.fd, JOURNAL, lambda f: f.write(text))
