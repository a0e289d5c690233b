"""Files that a person named, read and written as a tool that runs as root must.

Reading never waits: a file is opened without blocking and read only if it is a regular file, so
a FIFO named by mistake or by malice is refused instead of hanging the tool.

Writing: what the name points at decides how it is written, never by replacing what was not
meant:

- a regular file, or nothing yet: a temporary file in the same directory, written, flushed to
  disk, then renamed onto the name, so readers see the old file or the new one, never half of
  one, and a full disk leaves the old file whole. An existing file keeps its permission bits
  (less set-user-ID, set-group-ID and sticky) and, where the writer may give it, its owner and
  group; the name then holds a new file, so other hard links keep the old content;
- a character device (/dev/null, /dev/full, a terminal): written in place, never replaced;
- a FIFO: written once something reads it; opened without waiting, so with no reader the write
  fails at once instead of hanging;
- a descriptor of this process named through /proc (/dev/stdout, /dev/fd/N): written to that
  descriptor, as the shell set it up;
- a directory, a socket or a block device: refused.

Symlinks are followed, a final one included (the file it points to is replaced, the link stays),
except one in a world-writable sticky directory such as /tmp that belongs neither to the writer
nor to the directory's owner: another user could point it anywhere, so a path through it is
refused, as the kernel does with fs.protected_symlinks. Likewise a regular file or FIFO there that
belongs to another user is refused (fs.protected_regular, fs.protected_fifos). The path is
walked one name at a time, each directory held open, so a name swapped during the walk cannot
lead elsewhere. Where nothing stood at the name, the new file is linked into place rather than
renamed, so that what appeared there meanwhile is left alone.

A file that only this tool keeps, read by other programs (a CDI file, say), is written with
`ours=`: then only a regular file, or nothing, is written; the final name and every symlink it
leads through must belong to the writer, wherever they are; and an existing file is replaced only
if `ours` finds its content to be one of the tool's own.
"""

from __future__ import annotations

import errno
import os
import stat

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Optional

    # Given an existing file's content: why it is not one of ours, or None.
    Ours = Callable[[bytes], Optional[str]]

# Linux's limit on symlinks followed in one path.
_MAX_LINKS = 40
_O_PATH = getattr(os, "O_PATH", 0)
_WALK = _O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC
_LIMIT = 1 << 24


class WriteError(Exception):
    """The file was not written. `refused`: the path names something this writer does not write
    (a person must change the path: exit 2); otherwise the write failed (exit 1)."""

    def __init__(self, path: str, reason: str, refused: bool = False) -> None:
        self.path = path
        self.reason = reason
        self.refused = refused
        verb = "refusing to write" if refused else "cannot write"
        super().__init__(f"{verb} {path}: {reason}")

    @property
    def status(self) -> int:
        return 2 if self.refused else 1


class ReadError(Exception):
    """The file could not be read, or is not a regular file; the text says why."""


def read(path: str, limit: int = _LIMIT) -> bytes:
    """The content of the regular file `path`, at most `limit` bytes. Raises ReadError."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        raise ReadError(_reason(error)) from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise ReadError(f"it is {_kind(mode)}")
        return _read_all(fd, limit)
    except OSError as error:
        raise ReadError(_reason(error)) from None
    finally:
        os.close(fd)


def _read_all(fd: int, limit: int) -> bytes:
    chunks: list[bytes] = []
    size = 0
    while True:
        chunk = os.read(fd, min(1 << 20, limit + 1 - size))
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        size += len(chunk)
        if size > limit:
            raise ReadError(f"it is larger than {limit} bytes")


def write(
    path: str,
    data: bytes,
    *,
    ours: Ours | None = None,
    mode: int | None = None,
    suffix: tuple[str, str] | None = None,
) -> str:
    """Writes `data` to `path` by the rules above; returns once the data is on disk (for a
    regular file) or handed to the device, FIFO or descriptor. With `ours`, only a file of the
    writer's own that `ours` accepts is replaced (above). `mode`: the permission bits of the
    regular file written, whatever the umask or the replaced file's. `suffix`: (the ending a
    regular file's name must have, why): a regular file, or nothing yet, is written only when
    the name given or the one its symlinks lead to has that ending. Returns the path written,
    symlinks followed. Raises WriteError."""
    if not path:
        raise WriteError(path, "the path is empty", refused=True)
    if path.endswith("/"):
        raise WriteError(path, "it names a directory", refused=True)
    strict = ours is not None
    try:
        target = _resolve(path, strict)
    except OSError as error:
        raise WriteError(path, _reason(error)) from None
    if isinstance(target, int):
        if strict:
            os.close(target)
            raise WriteError(path, "it is a descriptor of this process, not a file", refused=True)
        _to_descriptor(path, target, data)
        return path
    directory, folder, name, found = target
    try:
        if suffix is not None and (found is None or stat.S_ISREG(found.st_mode)):
            ending, because = suffix
            if not (name.endswith(ending) or os.path.basename(path).endswith(ending)):
                raise WriteError(
                    path, f"its name does not end in {ending}, and {because}", refused=True
                )
        if found is None:
            _replace(path, directory, name, data, None, mode)
            return os.path.join(folder, name)
        kind = found.st_mode
        if strict and not stat.S_ISREG(kind):
            raise WriteError(path, f"it is {_kind(kind)}", refused=True)
        if stat.S_ISREG(kind) or stat.S_ISFIFO(kind):
            _check_owner(path, directory, folder, found, strict)
        if stat.S_ISREG(kind):
            if ours is not None:
                why = ours(_read_existing(path, directory, name, found))
                if why is not None:
                    raise WriteError(path, why, refused=True)
            _replace(path, directory, name, data, found, mode)
        elif stat.S_ISCHR(kind) or stat.S_ISFIFO(kind):
            _in_place(path, directory, name, data, found)
        else:
            raise WriteError(path, f"it is {_kind(kind)}", refused=True)
        return os.path.join(folder, name)
    except OSError as error:
        raise WriteError(path, _reason(error)) from None
    finally:
        os.close(directory)


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISBLK(mode):
        return "a block device"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    return "not a regular file"


def _parts(path: str) -> list[str]:
    """The names of `path`, last first (the walk pops them)."""
    return [part for part in reversed(path.split("/")) if part and part != "."]


def _own_descriptor(folder: str, name: str) -> int | None:
    """N when folder/name is /proc/<this process>/fd/N (or a thread's), which /dev/stdout and
    /dev/fd/N lead to."""
    if not name.isdigit():
        return None
    parts = folder.split("/")
    pid = str(os.getpid())
    if parts[:3] == ["", "proc", pid] and (
        parts[3:] == ["fd"] or (len(parts) == 6 and parts[3] == "task" and parts[5] == "fd")
    ):
        return int(name)
    return None


def _untrusted(folder_stat: os.stat_result, owner: int, strict: bool = False) -> bool:
    """Whether an entry of `owner` in that directory could have been planted by another user: the
    directory is world-writable and sticky, and the entry is neither ours nor its owner's.
    `strict`: any entry that is not ours."""
    if strict:
        return owner != os.geteuid()
    mode = folder_stat.st_mode
    shared = mode & stat.S_ISVTX and mode & stat.S_IWOTH
    return bool(shared) and owner not in (os.geteuid(), folder_stat.st_uid)


def _resolve(path: str, strict: bool) -> int | tuple[int, str, str, os.stat_result | None]:
    """A descriptor of this process, or (the directory holding the final name, open; its path;
    the name; the name's stat, None when nothing has it yet), with every symlink followed.
    `strict`: a symlink in the final name's place must be the writer's own."""
    pending = _parts(path)
    folder = "/" if path.startswith("/") else os.getcwd()
    directory = os.open(folder, _WALK | os.O_DIRECTORY)
    links = 0
    try:
        while True:
            name = pending.pop() if pending else "."
            last = not pending
            if name == "..":
                directory = _step(directory, "..")
                folder = os.path.dirname(folder) or "/"
                continue
            if name == ".":
                if last:
                    raise WriteError(path, "it is a directory", refused=True)
                continue
            if last:
                own = _own_descriptor(folder, name)
                if own is not None:
                    return os.dup(own)
            found: os.stat_result | None
            try:
                found = os.stat(name, dir_fd=directory, follow_symlinks=False)
            except FileNotFoundError:
                if not last:
                    raise
                found = None
            if found is None or (last and not stat.S_ISLNK(found.st_mode)):
                result = directory, folder, name, found
                directory = -1  # now the caller's to close
                return result
            if stat.S_ISLNK(found.st_mode):
                links += 1
                if links > _MAX_LINKS:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))
                target = _follow(path, directory, folder, name, strict and last)
                if target is None:
                    pending.append(name)  # replaced since it was looked at: look again
                    continue
                pending.extend(_parts(target))
                if target.startswith("/"):
                    directory = _step(directory, "/")
                    folder = "/"
                if last and not _parts(target):
                    pending.append(".")
                continue
            if not stat.S_ISDIR(found.st_mode):
                raise OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR))
            try:
                directory = _step(directory, name)
            except OSError as error:
                if error.errno not in (errno.ELOOP, errno.ENOTDIR):
                    raise
                pending.append(name)  # replaced since it was looked at: look again
                continue
            folder = os.path.join(folder, name)
    finally:
        if directory >= 0:
            os.close(directory)


def _step(directory: int, name: str) -> int:
    """Opens directory/name (a directory, not through a symlink) and closes `directory`."""
    try:
        return os.open(name, _WALK | os.O_DIRECTORY, dir_fd=directory)
    finally:
        os.close(directory)


def _follow(path: str, directory: int, folder: str, name: str, strict: bool) -> str | None:
    """The target of the symlink directory/name if it may be followed; None if the name no
    longer holds a symlink."""
    link = os.open(name, _WALK, dir_fd=directory)
    try:
        link_stat = os.fstat(link)
        if not stat.S_ISLNK(link_stat.st_mode):
            return None
        if _untrusted(os.fstat(directory), link_stat.st_uid, strict):
            where = os.path.join(folder, name)
            shared = "" if strict else f" in the world-writable directory {folder}"
            raise WriteError(
                path,
                f"it goes through the symlink {where}, which belongs to user {link_stat.st_uid}"
                + shared,
                refused=True,
            )
        return os.readlink("", dir_fd=link)
    finally:
        os.close(link)


def _check_owner(
    path: str, directory: int, folder: str, found: os.stat_result, strict: bool
) -> None:
    if _untrusted(os.fstat(directory), found.st_uid, strict):
        shared = "" if strict else f" in the world-writable directory {folder}"
        raise WriteError(path, f"it belongs to user {found.st_uid}{shared}", refused=True)


def _read_existing(path: str, directory: int, name: str, found: os.stat_result) -> bytes:
    """The content of the regular file directory/name that was looked at, read without
    following a symlink or waiting."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_NOFOLLOW | os.O_CLOEXEC
    fd = os.open(name, flags, dir_fd=directory)
    try:
        opened = os.fstat(fd)
        if (opened.st_dev, opened.st_ino) != (found.st_dev, found.st_ino):
            raise WriteError(path, "it was replaced while being read")
        try:
            return _read_all(fd, _LIMIT)
        except ReadError as error:
            raise WriteError(path, f"{error}, more than a file of ours", refused=True) from None
    finally:
        os.close(fd)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def _replace(
    path: str,
    directory: int,
    name: str,
    data: bytes,
    existing: os.stat_result | None,
    mode: int | None,
) -> None:
    temporary = f".{name[:200]}.{os.getpid()}-{os.urandom(4).hex()}.tmp"
    # A new file gets the usual mode less the umask; a replaced one its own; either the mode
    # asked for. Set before any data.
    fd = os.open(
        temporary,
        os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
        0o666 if existing is None and mode is None else 0o600,
        dir_fd=directory,
    )
    try:
        try:
            if existing is not None:
                if (existing.st_uid, existing.st_gid) != (os.geteuid(), os.getegid()):
                    try:
                        os.fchown(fd, existing.st_uid, existing.st_gid)
                    except PermissionError:
                        pass  # Not ours to give away: the file becomes the writer's.
                if mode is None:
                    mode = stat.S_IMODE(existing.st_mode) & 0o777
            if mode is not None:
                os.fchmod(fd, mode)
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        if existing is None:
            _place_new(path, directory, temporary, name)
        else:
            os.rename(temporary, name, src_dir_fd=directory, dst_dir_fd=directory)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=directory)
        except OSError:
            pass
        raise
    _sync_directory(directory)


def _place_new(path: str, directory: int, temporary: str, name: str) -> None:
    """Gives the temporary file its name where nothing stood: unlike a rename, a link never
    replaces what appeared there meanwhile. A file system without hard links gets the rename."""
    try:
        os.link(temporary, name, src_dir_fd=directory, dst_dir_fd=directory)
    except FileExistsError:
        raise WriteError(
            path, "something appeared at the path while it was being written"
        ) from None
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS):
            raise
        os.rename(temporary, name, src_dir_fd=directory, dst_dir_fd=directory)
        return
    os.unlink(temporary, dir_fd=directory)


def _sync_directory(directory: int) -> None:
    """Makes the rename itself durable."""
    try:
        fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=directory)
    except OSError:
        return  # A directory we may pass through but not read: the rename stands.
    try:
        os.fsync(fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.EROFS):
            raise
    finally:
        os.close(fd)


def _in_place(path: str, directory: int, name: str, data: bytes, found: os.stat_result) -> None:
    """A character device or FIFO: opened without blocking and without creating or truncating
    anything, checked to be what was looked at, then written."""
    flags = os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(name, flags, dir_fd=directory)
    except OSError as error:
        if error.errno == errno.ENXIO and stat.S_ISFIFO(found.st_mode):
            raise WriteError(path, "it is a FIFO that no process is reading") from None
        raise
    try:
        opened = os.fstat(fd)
        if (opened.st_dev, opened.st_ino) != (found.st_dev, found.st_ino):
            raise WriteError(path, "it was replaced while being opened")
        os.set_blocking(fd, True)
        _write_all(fd, data)
    finally:
        os.close(fd)


def _to_descriptor(path: str, fd: int, data: bytes) -> None:
    """One of this process's own descriptors, as /dev/stdout names it: written where the shell
    pointed it, after what this process buffered for it."""
    import sys

    try:
        for stream in (sys.stdout, sys.stderr):
            try:
                if stream is not None and os.path.sameopenfile(stream.fileno(), fd):
                    stream.flush()
            except (OSError, ValueError, AttributeError):
                pass
        _write_all(fd, data)
    except OSError as error:
        raise WriteError(path, _reason(error)) from None
    finally:
        os.close(fd)
