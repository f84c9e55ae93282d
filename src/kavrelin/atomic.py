"""Files that appear whole or not at all: the one way the package writes a file.

A file is written under a temporary name of its own folder, created new (``O_EXCL``: never an
existing file) and never through a symbolic link (``O_NOFOLLOW``), relative to a descriptor of
the folder, so that a folder renamed or replaced by a link meanwhile cannot send it elsewhere.
Once whole it is flushed to disk, renamed into place, and the folder flushed after the rename,
so that a power cut leaves either the old file or the new one, as a kill does. A failure or a
stop removes the temporary file and leaves the old one as it was.

A new file's permissions are the mode given to open() less the umask, as the kernel applies it;
the umask is never read or changed, since it belongs to the whole process and its other threads.
"""

from __future__ import annotations

import errno
import os
from collections.abc import Callable
from typing import IO, Any, Final

# Temporary files are named ".kavrelin-<random>.part", so that a later run can tell its own
# leftovers of a killed run from anything else.
TEMPORARY_PREFIX: Final = ".kavrelin-"
TEMPORARY_SUFFIX: Final = ".part"
NEW_FILE: Final = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
_FOLDER: Final = os.O_RDONLY | os.O_DIRECTORY
# Whether files are flushed to disk before the renames that make them visible (and folders after
# them), so that a power cut leaves the folder as true as a kill does. Only the crop benchmark
# turns it off, to measure what it costs.
SYNC = True


def sync(fd: int) -> None:
    """Flushes a file or a folder to disk."""
    if SYNC:
        os.fsync(fd)


def sync_folder(fd: int) -> None:
    """Flushes a folder to disk where its descriptor and file system allow it: one opened only
    as a path (a folder this user may write but not list) cannot be, nor can a folder of some
    file systems; the files in it were flushed already."""
    try:
        sync(fd)
    except OSError as e:
        if e.errno not in (errno.EBADF, errno.EINVAL):
            raise


def temporary_name() -> str:
    import secrets

    return f"{TEMPORARY_PREFIX}{secrets.token_hex(6)}{TEMPORARY_SUFFIX}"


def folder_descriptor(path: str | os.PathLike[str]) -> int:
    """A descriptor of a folder to write files in: readable where the user may list it, else
    (where the system has it) one that only names it, enough to create and rename in it."""
    try:
        return os.open(path, _FOLDER)
    except PermissionError:
        if not hasattr(os, "O_PATH"):
            raise
        return os.open(path, os.O_PATH | os.O_DIRECTORY)


def create_temporary(
    folder: int, mode: int = 0o666, name: Callable[[], str] = temporary_name
) -> tuple[str, int]:
    """A new file of the folder under a fresh temporary name, open for writing; its name and
    descriptor. Its permissions are ``mode`` less the umask, as open() gives them."""
    while True:
        temporary = name()
        try:
            return temporary, os.open(temporary, NEW_FILE, mode, dir_fd=folder)
        except FileExistsError:
            continue  # a name drawn twice, or a stranger's file: never opened


def remove_quietly(folder: int, name: str) -> None:
    try:
        os.unlink(name, dir_fd=folder)
    except OSError:
        pass


def install(folder: int, temporary: str, name: str, overwrite: bool = True) -> bool:
    """Puts a temporary file of the folder, flushed already, in place as ``name``, and flushes
    the folder. With ``overwrite`` it is renamed over whatever is there; without, it is linked
    there, which fails rather than replace a file made meanwhile (False), and the temporary name
    is removed either way. Returns whether the file is in place."""
    if overwrite:
        os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
    else:
        try:
            try:
                os.link(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
            except FileExistsError:
                return False
            except OSError:  # a file system without hard links
                try:
                    os.stat(name, dir_fd=folder, follow_symlinks=False)
                except FileNotFoundError:
                    os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
                else:
                    return False
        finally:
            remove_quietly(folder, temporary)
    sync_folder(folder)
    return True


class AtomicFile:
    """A file being written into the folder ``folder`` (a descriptor, kept open by the caller)
    under a temporary name, put in place as ``name`` by ``commit`` and removed by ``discard``.
    ``stream`` writes it (bytes, or UTF-8 text with ``text``); ``mode`` is that of open(), less
    the umask; ``exact_mode`` gives the file that mode itself (an existing file's, kept).
    ``temporary`` draws the temporary names."""

    def __init__(
        self,
        folder: int,
        name: str,
        *,
        text: bool = False,
        mode: int = 0o666,
        exact_mode: int | None = None,
        temporary: Callable[[], str] = temporary_name,
    ) -> None:
        self.folder = folder
        self.name = name
        self.temporary, fd = create_temporary(folder, mode, temporary)
        try:
            if exact_mode is not None:
                os.fchmod(fd, exact_mode)
            self.stream: IO[Any] = os.fdopen(
                fd, "w" if text else "wb", encoding="utf-8" if text else None
            )
        except BaseException:
            os.close(fd)
            remove_quietly(folder, self.temporary)
            raise
        self._done = False

    def close(self) -> None:
        """Flushes the file to disk and closes it, still under its temporary name."""
        if not self.stream.closed:
            self.stream.flush()
            sync(self.stream.fileno())
            self.stream.close()

    def commit(self, overwrite: bool = True) -> bool:
        """Flushes the file and puts it in place (see ``install``); whether it is. The temporary
        name is gone after, whatever happens."""
        try:
            self.close()
            placed = install(self.folder, self.temporary, self.name, overwrite)
        except BaseException:
            self.discard()
            raise
        self._done = True
        return placed

    def discard(self) -> None:
        """Closes and removes the file; the one at ``name``, if any, stays as it was."""
        if self._done:
            return
        self._done = True
        try:
            self.stream.close()
        except Exception:
            pass
        remove_quietly(self.folder, self.temporary)

    def __enter__(self) -> AtomicFile:
        return self

    def __exit__(self, kind: object, *rest: object) -> None:
        if kind is not None:
            self.discard()


def write_file(
    folder: int,
    name: str,
    write: Callable[[IO[bytes]], Any],
    *,
    overwrite: bool = True,
    mode: int = 0o666,
) -> bool:
    """``write(f)`` into a file of the folder, put in place whole or not at all (see
    ``AtomicFile``); whether it was (without ``overwrite``, a file there is kept)."""
    with AtomicFile(folder, name, mode=mode) as f:
        write(f.stream)
        return f.commit(overwrite)
