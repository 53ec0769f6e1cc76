"""Helpers of the avatar cache tests: packed avatars, hand-made cache
entries and their ages, and process bodies for the multiprocess races.

The process bodies live here, not in a test module, so that spawned
children import them without importing pytest's test modules."""

import fcntl
import hashlib
import os
import pathlib
import time

from tests.fixtures import imx_bundles

HOUR = 3600


def avatar_members(files: int = 0) -> dict[str, bytes]:
    """The sample bundle's members, with ``files`` extra small members (a
    larger tree takes longer to remove)."""
    members = imx_bundles.bundle_members()
    for i in range(files):
        members[f"extra/{i // 50}/m{i}.bin"] = bytes([i % 251]) * 64
    return members


def packed(path: pathlib.Path, members=None) -> pathlib.Path:
    members = avatar_members() if members is None else members
    path.write_bytes(imx_bundles.pack(sorted(members.items())))
    return path


def key_of(path) -> str:
    return "sha256-" + hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()[:32]


def entry_name(i: int) -> str:
    """A well-formed entry name, distinct per i."""
    return "sha256-" + hashlib.sha256(str(i).encode()).hexdigest()[:32]


def make_entry(avatars: pathlib.Path, name: str, size: int, idle_s: float, now: float | None = None,
               manifest: bool = True) -> str:
    """A cache entry of ``size`` payload bytes (plus the manifest), idle for
    ``idle_s`` seconds; returns its path as the sweep spells it."""
    d = avatars / name
    d.mkdir(parents=True)
    (d / "payload.bin").write_bytes(b"x" * size)
    if manifest:
        (d / "manifest.json").write_bytes(b"{}")
    age(d, idle_s, now)
    return os.path.join(str(avatars), name)


def age(path, idle_s: float, now: float | None = None) -> None:
    t = (time.time() if now is None else now) - idle_s
    os.utime(path, (t, t))


def tree(path) -> dict[str, bytes]:
    """Every file under ``path`` by relative name."""
    root = pathlib.Path(path)
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def dead_pid() -> int:
    """The id of a process that has exited and been reaped."""
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return pid


# ---- process bodies ----------------------------------------------------------


def _use_cache(cache_dir):
    os.environ["VELMORA_CACHE_DIR"] = str(cache_dir)


def materialise_after(barrier, cache_dir, source, results, delay=0.0):
    """Waits at the barrier (then ``delay`` seconds), materialises ``source``
    and reports the path, whether its manifest is there, whether this
    process holds it and its files; or the error, as text."""
    try:
        _use_cache(cache_dir)
        from velmora import _open

        barrier.wait()
        time.sleep(delay)
        results.put(_materialise_and_look(_open, source))
    except Exception as e:
        results.put((repr(e), False, False, {}))


def _materialise_and_look(_open, source):
    dest = _open._materialise(str(source))
    complete = os.path.isfile(os.path.join(dest, "manifest.json"))
    files = tree(dest) if complete else {}
    fd = _open._HELD.get(dest)
    held = fd is not None and os.fstat(fd).st_ino == os.stat(os.path.join(dest, "manifest.json")).st_ino
    # A shared lock of this process refuses an exclusive one elsewhere.
    probe = os.open(os.path.join(dest, "manifest.json"), os.O_RDONLY)
    try:
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        locked = False
    except BlockingIOError:
        locked = True
    finally:
        os.close(probe)
    return dest, complete, held and locked, files


def sweep_after(barrier, cache_dir, times):
    """Waits at the barrier, then sweeps the cache ``times`` times at cap 0."""
    _use_cache(cache_dir)
    os.environ["VELMORA_AVATAR_CACHE_GB"] = "0"
    from velmora import _open

    avatars = os.path.join(str(cache_dir), "avatars")
    barrier.wait()
    for _ in range(times):
        _open._sweep(avatars, "")


def hold_shared(path, ready, release):
    """Holds a shared lock on ``path`` until ``release`` is set."""
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_SH)
    ready.set()
    release.wait(30)
    os.close(fd)
