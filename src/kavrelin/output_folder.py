"""The output folder of ``crop_folder`` (``kavrelin crop``), written the way tools people trust
with their files write (git, rsync): one run at a time, held by a lock that also keeps runs out of the folders
inside it and the folders around it; every file written under a temporary name in its own
folder, flushed to disk and renamed; never through a symbolic link, never into a folder that is
a link out of the output folder; and a journal of each picture, flushed before its rename, so
that a stop of any kind, at any moment, leaves nothing a rerun cannot tell apart from the
user's own files.

Files of the folder besides the pictures:

- the manifest (``manifest.jsonl``): one plan record per line, with its pictures. It is written
  to a temporary file and renamed when the run ends, so that it is whole at all times;
- ``.kavrelin-journal.jsonl``: the pictures that kavrelin wrote and no manifest lists (yet, or
  any more): those of runs that ended before their manifest was renamed, and those that a new
  manifest no longer lists, recorded before that manifest is renamed and removed after it;
- ``.kavrelin-*.part``: a file being written, removed by the next run if a kill left it.

Together the manifest and the journal name each picture on disk with its content's digest: a
picture matches its record by what it holds, not by its size.
"""

from __future__ import annotations

import errno
import hashlib
import os
import stat
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any

from . import atomic
from .atomic import TEMPORARY_PREFIX, TEMPORARY_SUFFIX
from .atomic import remove_quietly as remove_quietly  # the crop command's, from the writer
from .atomic import sync as sync
from .jsonlines import dumps_line, loads_line, quoted
from .photos import PhotoError

JOURNAL = ".kavrelin-journal.jsonl"


class FolderError(Exception):
    """A failure of the folder as a whole (its lock, its manifest or journal), told in one line:
    ``place: problem``, the place being the file or folder concerned."""

    def __init__(self, problem: str, place: str | None = None) -> None:
        super().__init__(problem)
        self.place = place


_DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW


def open_folder(root: str | os.PathLike[str], parts: Sequence[str]) -> int:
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
                else:
                    sync(fd)  # the new folder itself survives a power cut with what goes in it
                inner = os.open(part, _DIRECTORY, dir_fd=fd)
            except OSError as e:
                if e.errno not in (errno.ELOOP, errno.ENOTDIR):
                    raise
                where = "/".join(parts[: depth + 1])
                raise PhotoError(
                    f"{quoted(where)} in the output folder is a symbolic link or "
                    f"not a folder: nothing is written through it"
                ) from None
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


def file_digest(folder: int, name: str) -> str | None:
    """The SHA-256 of a regular file of a folder, None where it cannot be read."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        return hashlib.file_digest(f, "sha256").hexdigest()


def matching(folder: int, name: str, candidates: Iterable[dict[str, Any]]) -> dict[str, Any] | None:
    """The record among ``candidates`` of the file ``name`` as it is on disk: the one with its
    content's digest (a record of an older kavrelin, without one, by its size alone). None
    where no record is of the file there, or there is none."""
    size = file_size(folder, name)
    if size is None or size < 0:
        return None
    same_size = [c for c in candidates if c.get("bytes") == size]
    if not same_size:
        return None  # no record of this size: not worth reading the file
    digest = file_digest(folder, name)
    return next((c for c in same_size if c.get("sha256", digest) == digest), None)


class _Digesting:
    """A file being written, and the digest and size of what has been written to it."""

    def __init__(self, f: Any) -> None:
        self._f = f
        self.hash = hashlib.sha256()
        self.size = 0

    def write(self, data: Any) -> int:
        written = self._f.write(data)
        self.hash.update(data)
        self.size += len(memoryview(data).cast("B"))
        return int(written)

    def flush(self) -> None:
        self._f.flush()

    def tell(self) -> int:
        return self.size


def write_temporary(folder: int, write: Any) -> tuple[str, int, str]:
    """``write(f)`` into a new temporary file of the folder (with the umask's permissions),
    flushed to disk; returns its name, size and SHA-256. Nothing is left where it fails."""
    temporary, fd = atomic.create_temporary(folder)
    try:
        with os.fdopen(fd, "wb") as f:
            digesting = _Digesting(f)
            write(digesting)
            f.flush()
            sync(f.fileno())
    except BaseException:
        remove_quietly(folder, temporary)
        raise
    return temporary, digesting.size, digesting.hash.hexdigest()


def write_file(folder: int, name: str, write: Any) -> int:
    """Writes a file whole or not at all: into a temporary file of the folder, flushed, then
    renamed, and the folder flushed. Returns the size written."""
    size = 0

    def counted(f: Any) -> None:
        nonlocal size
        digesting = _Digesting(f)
        write(digesting)
        size = digesting.size

    atomic.write_file(folder, name, counted)
    return size


def append_journal(output: str | os.PathLike[str], entries: Sequence[dict[str, Any]]) -> None:
    """Lines of the journal, appended whole and flushed to disk, or not at all: a short write (a
    full disk) is cut off again and raised, so that no torn line stands before the next ones.
    Workers append to one journal at once: the lock keeps each one's lines together."""
    import fcntl

    if not entries:
        return
    data = "".join(dumps_line(e) + "\n" for e in entries).encode("utf-8")
    fd = os.open(
        os.path.join(output, JOURNAL), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o666
    )
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        before = os.fstat(fd).st_size
        try:
            written = 0
            while written < len(data):
                n = os.write(fd, data[written:])
                if n <= 0:
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                written += n
            sync(fd)
            if before == 0:  # a new journal: its name in the folder must survive as well
                folder = os.open(output, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    sync(folder)
                finally:
                    os.close(folder)
        except BaseException:
            try:
                os.ftruncate(fd, before)
            except OSError:
                pass
            raise
    finally:
        os.close(fd)  # and with it the lock


def read_records(path: Path) -> Iterator[Any]:
    """The readable lines of a file of JSON lines (a manifest, the journal), refused where the
    file is a symbolic link; nothing where there is no file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except FileNotFoundError:
        return
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise FolderError(
                "is a symbolic link: kavrelin neither reads nor writes through it", quoted(path)
            ) from None
        raise
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise FolderError("is not a regular file", quoted(path))
        for raw in f:
            try:
                yield loads_line(raw.decode("utf-8"))
            except (ValueError, RecursionError):
                continue  # a torn last line of a power cut: what it named is cut again


def journal_entries(path: Path) -> list[dict[str, Any]]:
    """The journal's entries that name a picture of a line."""
    return [
        e
        for e in read_records(path / JOURNAL)
        if isinstance(e, dict) and type(e.get("line")) is int and isinstance(e.get("output"), str)
    ]


class OutputFolder:
    """The output folder of one run, locked for it: a second run into the same folder, into a
    folder inside it or into one around it is refused while this one holds it."""

    def __init__(self, path: str) -> None:
        import fcntl

        os.makedirs(path, exist_ok=True)
        self.path = Path(path)
        self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        self._around: list[int] = []
        try:
            try:
                # On the folder itself, so that no lock file is left behind.
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise FolderError(
                    "another kavrelin crop is writing into this folder, or into "
                    "a folder inside it: wait for it to end, or give another "
                    "--output",
                    quoted(path),
                ) from None
            # A shared hold on every folder around it: a run into one of them, whose lock is
            # exclusive, waits for this one, and this one for it.
            for around in Path(path).resolve().parents:
                try:
                    fd = os.open(around, os.O_RDONLY | os.O_DIRECTORY)
                except OSError:
                    continue  # a folder this user may pass through but not read: none writes there
                self._around.append(fd)
                try:
                    fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
                except BlockingIOError:
                    raise FolderError(
                        f"another kavrelin crop is writing into "
                        f"{quoted(str(around))}, which holds this folder: wait "
                        f"for it to end, or give another --output",
                        quoted(path),
                    ) from None
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        for fd in [self.fd, *self._around]:
            os.close(fd)  # and with them the locks
        self._around = []

    def remove_leftovers(self) -> int:
        """Removes the temporary files that killed runs left; returns how many."""
        removed = 0
        for top, _folders, files in os.walk(self.path):  # links to folders are not followed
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
        name, fd = atomic.create_temporary(self.fd)
        return name, os.fdopen(fd, "w", encoding="utf-8")

    def replace(self, temporary: str, name: str) -> None:
        """Renames a temporary file of the folder (flushed already) into place, durably."""
        atomic.install(self.fd, temporary, name)

    def _picture_folder(self, output: str) -> tuple[int, str] | None:
        parts = Path(output).parts
        if not parts or any(p in ("..", "/") for p in parts):
            return None
        try:
            folder = open_folder(self.path, parts[:-1]) if len(parts) > 1 else os.dup(self.fd)
        except (OSError, PhotoError):
            return None
        return folder, parts[-1]

    def still_there(self, picture: dict[str, Any]) -> bool:
        """Whether a listed picture is in the folder as listed."""
        output = picture.get("output")
        found = self._picture_folder(output) if isinstance(output, str) else None
        if found is None:
            return False
        folder, name = found
        try:
            return matching(folder, name, [picture]) is not None
        finally:
            os.close(folder)

    def remove_unlisted(self, entries: Iterable[dict[str, Any]], listed: set[str]) -> None:
        """Removes the pictures of ``entries`` that ``listed`` does not name, where each is
        still as kavrelin wrote it: no record lists them any more. Each folder is flushed after,
        so that no removal comes back after a power cut once the journal has forgotten it."""
        by_output: dict[str, list[dict[str, Any]]] = {}
        for entry in entries:
            output = entry.get("output")
            if isinstance(output, str) and output not in listed:
                by_output.setdefault(output, []).append(entry)
        for output, candidates in by_output.items():
            found = self._picture_folder(output)
            if found is None:
                continue
            folder, name = found
            try:
                if matching(folder, name, candidates) is not None:
                    os.unlink(name, dir_fd=folder)
                    sync(folder)
            finally:
                os.close(folder)

    def rewrite_journal(self, entries: list[dict[str, Any]]) -> None:
        """The journal with only ``entries``, or none at all."""
        if not entries:
            try:
                os.unlink(JOURNAL, dir_fd=self.fd)
            except FileNotFoundError:
                return
            sync(self.fd)
            return
        text = "".join(dumps_line(e) + "\n" for e in entries).encode("utf-8")
        write_file(self.fd, JOURNAL, lambda f: f.write(text))
