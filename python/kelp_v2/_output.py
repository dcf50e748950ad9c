"""Where an output goes: the one rule that every writer of the package follows (kelp2
encode/decode/batch, kelp_v2.write, kelp_v2.dask.imwrite and transcode).

- Never over an input: the same file by any spelling, through a symlink or a hard link, is
  refused whatever the overwrite flag says.
- An existing output is replaced only with the writer's overwrite flag (``-f``,
  ``overwrite=True``); the functions of the API that take no such flag pass True, as
  ``open(name, "wb")`` would.
- A regular file (new or existing) is written under a temporary name in its folder and renamed
  over the final name only once complete, so the final name holds the old file or the whole
  new one, never a part. A symlink is written through (the link stays, the file it points to
  is replaced), and an existing file keeps its permission bits (and owner, where allowed).
  The temporary name says what it is, ``.NAME.HEX.kelp-partial``; it is removed on any
  failure or interruption and can only be left behind by a killed process.
- A device, a FIFO or a socket is written in place, never replaced by a regular file; the
  output is staged in an anonymous temporary file first and copied in once complete, so a
  failed encode writes nothing into it.
- "-" is standard output (refused when it is a terminal, unless forced).
- Errors name the user's path; the temporary name appears only in debug log messages.
"""
from __future__ import annotations

import errno
import logging
import os
import secrets
import shutil
import stat
import sys
import tempfile
from collections.abc import Iterable
from types import TracebackType
from typing import IO

STDIO = "-"
PARTIAL_SUFFIX = ".kelp-partial"

_log = logging.getLogger("kelp_v2")
PathLike = str | os.PathLike[str]


def shown(name: str) -> str:
    """How messages name an output."""
    return "standard output" if name == STDIO else name


def _identity(path: str) -> tuple[int, int] | None:
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_dev, st.st_ino


def same_file(first: str, second: str) -> bool:
    """Whether two names are one file (through links, whatever the spelling)."""
    if STDIO in (first, second):
        return False
    a, b = _identity(first), _identity(second)
    if a is not None and b is not None:
        return a == b
    return os.path.realpath(first) == os.path.realpath(second)


def _stdout_binary() -> IO[bytes]:
    stream = sys.stdout
    buffer = getattr(stream, "buffer", None) if stream is not None else None
    if buffer is None or getattr(stream, "closed", False) or getattr(buffer, "closed", False):
        # Python leaves sys.stdout None when it starts with descriptor 1 closed.
        raise OSError(errno.EBADF, "closed (nothing can be written to it)", "standard output")
    return buffer  # type: ignore[no-any-return]


def _names_a_descriptor(name: str) -> bool:
    """Whether `name` reaches a process's open file descriptor (/dev/stdout, /dev/fd/N,
    /proc/self/fd/N)."""
    real = os.path.realpath(name)
    return real.startswith("/proc/") or os.path.abspath(name).startswith(
        ("/dev/fd/", "/dev/stdout", "/dev/stderr", "/proc/"))


class Output:
    """One output of a writer. Checks run when it is made, before any work; `open` gives a
    seekable binary file to write the whole output into; `commit` moves it into place and
    `discard` drops it. As a context manager it commits on success and discards on error.
    """

    def __init__(self, name: PathLike, *, inputs: Iterable[PathLike] = (),
                 overwrite: bool = False, force_hint: str = "overwrite=True") -> None:
        if not isinstance(overwrite, bool):
            raise TypeError(f"overwrite must be True or False, got {type(overwrite).__name__}")
        self.name = os.fspath(name)
        self._temporary: str | None = None
        self._file: IO[bytes] | None = None
        self._mode: int | None = None   # the existing regular file's st_mode
        self._target = self.name        # where the data finally goes
        self._in_place = False          # a device, FIFO, socket or standard output
        if self.name == STDIO:
            if sys.stdout is not None and sys.stdout.isatty() and not overwrite:
                raise ValueError("refusing to write binary data to a terminal; redirect "
                                 f"standard output, or use {force_hint}")
            _stdout_binary()
            self._in_place = True
            return
        if not self.name:
            raise ValueError("the output name is empty")
        for source in inputs:
            source = os.fspath(source)
            if source != STDIO and same_file(self.name, source):
                raise ValueError(f"{self.name}: is also an input; refusing to write over it")
        try:
            st = os.stat(self.name)  # through symlinks
        except FileNotFoundError:
            st = None
        except OSError as error:
            raise OSError(error.errno, error.strerror, self.name) from None
        exists = st is not None or os.path.lexists(self.name)
        if exists and not overwrite:
            raise FileExistsError(errno.EEXIST,
                                  f"already exists; use {force_hint} to write over it",
                                  self.name)
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, "is a folder", self.name)
        if st is not None and (not stat.S_ISREG(st.st_mode) or _names_a_descriptor(self.name)):
            # /dev/stdout and its kind name an open descriptor: written through it, as the
            # caller's shell redirected it, never replaced under it.
            self._in_place = True
            return
        # A dangling symlink is written through too: the file it names is created.
        self._target = os.path.realpath(self.name)
        self._mode = st.st_mode if st is not None else None

    @property
    def in_place(self) -> bool:
        """Whether the output is written into an existing device, pipe or standard output."""
        return self._in_place

    def open(self) -> IO[bytes]:
        """The seekable file the output is written into (a staging file for in-place
        outputs, the temporary file beside the final name otherwise)."""
        if self._file is not None:
            return self._file
        if self._in_place:
            self._file = tempfile.TemporaryFile()
            return self._file
        folder, base = os.path.split(self._target)
        for _attempt in range(8):
            temporary = os.path.join(folder, f".{base}.{secrets.token_hex(4)}{PARTIAL_SUFFIX}")
            try:
                self._file = open(temporary, "xb")  # noqa: SIM115 - kept open until commit
            except FileExistsError:
                continue
            except OSError as error:
                raise OSError(error.errno, error.strerror, self.name) from None
            self._temporary = temporary
            _log.debug("writing %s through the temporary file %s", self.name, temporary)
            return self._file
        raise OSError(errno.EEXIST, "cannot make a temporary file beside it", self.name)

    def commit(self) -> None:
        """Moves the complete output into place."""
        f = self.open()
        try:
            if self._in_place:
                f.flush()
                f.seek(0)
                self._copy_into_place(f)
                f.close()
                self._file = None
                return
            if self._mode is not None:
                os.chmod(f.fileno(), stat.S_IMODE(self._mode))
                try:
                    st = os.stat(self._target)
                    os.chown(f.fileno(), st.st_uid, st.st_gid)
                except OSError:
                    pass  # another owner's file becomes ours, as with any rewrite
            f.flush()
            os.fsync(f.fileno())
            f.close()
            self._file = None
            assert self._temporary is not None
            os.replace(self._temporary, self._target)
            self._temporary = None
        except OSError as error:
            self.discard()
            raise _named(error, self.name) from None
        except BaseException:
            self.discard()
            raise

    def _copy_into_place(self, staged: IO[bytes]) -> None:
        if self.name == STDIO:
            out = _stdout_binary()
            shutil.copyfileobj(staged, out, 1 << 20)
            out.flush()
            return
        with open(self.name, "wb") as out:  # the device or pipe itself, never a new file
            shutil.copyfileobj(staged, out, 1 << 20)

    def discard(self) -> None:
        """Drops the unfinished output; harmless after `commit` or a second time."""
        if self._file is not None:
            try:
                self._file.close()
            except OSError:
                pass
            self._file = None
        if self._temporary is not None:
            try:
                os.unlink(self._temporary)
            except OSError:
                pass
            self._temporary = None

    def __enter__(self) -> IO[bytes]:
        return self.open()

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if exc_type is None:
            self.commit()
            return
        self.discard()
        if isinstance(exc, OSError) and exc.filename is None:
            raise _named(exc, self.name) from None  # a write into the temporary file


def _named(error: OSError, name: str) -> OSError:
    """`error` as it would read for the user's name."""
    if isinstance(error, BrokenPipeError) or error.errno == errno.EPIPE:
        return BrokenPipeError(errno.EPIPE, "the reader closed it before all data was written"
                               " (broken pipe)", shown(name))
    copy = type(error)(error.errno, error.strerror, shown(name)) if error.errno else OSError(
        errno.EIO, str(error), shown(name))
    return copy


def source_files(image: object) -> list[str]:
    """The files an array is read from, where it tells: a memmap's or a lazily opened KEL2
    image's (a Dask array's sources are not followed)."""
    found = []
    for attribute in ("filename", "path"):
        value = getattr(image, attribute, None)
        if isinstance(value, (str, os.PathLike)):
            found.append(os.fspath(value))
    return found


def write_bytes(name: PathLike, data: bytes | bytearray | memoryview, *,
                inputs: Iterable[PathLike] = (), overwrite: bool = False,
                force_hint: str = "overwrite=True") -> None:
    """Writes `data` to `name` whole or not at all, by the rule above."""
    output = Output(name, inputs=inputs, overwrite=overwrite, force_hint=force_hint)
    if output.name == STDIO:
        # Nothing to stage: the bytes are complete already.
        out = _stdout_binary()
        try:
            out.write(data)
            out.flush()
        except OSError as error:
            raise _named(error, STDIO) from None
        return
    with output as f:
        f.write(data)
