"""The avatar cache: cache root and cap, the eviction sweep, and the bundle
cache that unfolds packed avatars into content-addressed entries shared by
threads and processes."""

import fcntl
import hashlib
import multiprocessing
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest

from tests import avatar_cache_support as S
from tests.fixtures import imx_bundles
from velmora import Failed, InvalidAvatar
from velmora import _offline, _open

HOUR = S.HOUR
GB = 10**9


@pytest.fixture
def cache(monkeypatch, tmp_path):
    """A fresh cache root and fresh process state; returns the avatars dir."""
    root = tmp_path / "cache"
    monkeypatch.setenv("VELMORA_CACHE_DIR", str(root))
    monkeypatch.delenv("VELMORA_AVATAR_CACHE_GB", raising=False)
    held = {}
    monkeypatch.setattr(_open, "_HELD", held)
    monkeypatch.setattr(_open, "_SWEPT", False)
    yield root / "avatars"
    for fd in held.values():
        os.close(fd)


# ---- cap and root ------------------------------------------------------------------


@pytest.mark.parametrize("text, cap", [
    (None, 10 * GB), ("", 10 * GB), ("abc", 10 * GB), ("10GB", 10 * GB), ("  ", 10 * GB),
    ("0", 0), ("-3", 0), (" 2 ", 2 * GB), ("1.5", 1_500_000_000), ("1_0", 10 * GB), ("-inf", 0),
    ("-INF", 0), ("2e-9", 2),
])
def test_cache_cap_bytes(monkeypatch, text, cap):
    if text is None:
        monkeypatch.delenv("VELMORA_AVATAR_CACHE_GB", raising=False)
    else:
        monkeypatch.setenv("VELMORA_AVATAR_CACHE_GB", text)
    assert _open._cache_cap_bytes() == cap


@pytest.mark.parametrize("value, want", [
    (None, os.path.expanduser("~") + "/.cache/velmora"),
    ("~", os.path.expanduser("~")),
    ("~root/x", os.path.expanduser("~root") + "/x"),
    ("", ""),
    ("/srv/c", "/srv/c"),
])
def test_cache_root(monkeypatch, value, want):
    if value is None:
        monkeypatch.delenv("VELMORA_CACHE_DIR", raising=False)
    else:
        monkeypatch.setenv("VELMORA_CACHE_DIR", value)
    assert _open._cache_root() == want


# ---- sweep ---------------------------------------------------------------------------


@pytest.fixture
def removals(monkeypatch):
    """Records every tree the sweep removes, in order, by the name it had
    in the cache (an evicted entry is renamed to a temporary of this
    process before it is removed)."""
    seen = []
    real = shutil.rmtree
    renamed = ".tmp." + str(os.getpid())

    def rmtree(path, *a, **k):
        name = os.path.basename(path)
        seen.append(name[: -len(renamed)] if name.endswith(renamed) else name)
        return real(path, *a, **k)

    monkeypatch.setattr(shutil, "rmtree", rmtree)
    return seen


def set_cap(monkeypatch, cap_bytes):
    monkeypatch.setenv("VELMORA_AVATAR_CACHE_GB", repr(cap_bytes / GB))


def test_sweep_order(cache, monkeypatch, removals):
    now = 2_000_000_000.0
    monkeypatch.setattr(time, "time", lambda: now)
    n = [S.entry_name(i) for i in range(6)]
    S.make_entry(cache, n[0], 100, 3 * HOUR, now)
    S.make_entry(cache, n[1], 100, 5 * HOUR, now)  # longest idle
    S.make_entry(cache, n[2], 300, 2 * HOUR, now)  # equal idle: larger first
    S.make_entry(cache, n[3], 200, 2 * HOUR, now)
    hi, lo = sorted([n[4], n[5]], reverse=True)
    S.make_entry(cache, lo, 50, 1.5 * HOUR, now)  # equal idle and size: later path first
    S.make_entry(cache, hi, 50, 1.5 * HOUR, now)
    set_cap(monkeypatch, 0)
    _open._sweep(str(cache), "")
    assert removals == [n[1], n[0], n[2], n[3], hi, lo]
    assert os.listdir(cache) == []


def test_sweep_stops_at_the_cap_and_keeps_counted(cache, monkeypatch, removals):
    keep = S.make_entry(cache, S.entry_name(0), 500, 9 * HOUR)
    S.make_entry(cache, S.entry_name(1), 100, 3 * HOUR)
    S.make_entry(cache, S.entry_name(2), 100, 2 * HOUR)
    # 704 bytes with the manifests; keep alone is 502: one eviction fits.
    set_cap(monkeypatch, 650)
    _open._sweep(str(cache), keep)
    assert removals == [S.entry_name(1)]
    # Even at cap 0 the kept entry stays.
    set_cap(monkeypatch, 0)
    _open._sweep(str(cache), keep)
    assert sorted(os.listdir(cache)) == [S.entry_name(0)]


def test_sweep_idle_floor_is_exactly_an_hour(cache, monkeypatch, removals):
    now = 2_000_000_000.0
    monkeypatch.setattr(time, "time", lambda: now)
    at_floor = S.make_entry(cache, S.entry_name(0), 10, HOUR, now)
    S.make_entry(cache, S.entry_name(1), 10, HOUR - 1, now)
    tmp_at = S.entry_name(2) + ".tmp." + str(S.dead_pid())
    (cache / tmp_at).mkdir()
    S.age(cache / tmp_at, HOUR, now)
    set_cap(monkeypatch, 0)
    _open._sweep(str(cache), "")
    assert removals == [os.path.basename(at_floor)]
    assert sorted(os.listdir(cache)) == sorted([S.entry_name(1), tmp_at])


@pytest.mark.parametrize("idle, owner, removed", [
    (HOUR, "dead", False),
    (HOUR + 1, "dead", True),
    (HOUR + 1, "self", False),
    (86400, "self", False),
    (86400, "dead", True),
    (86401, "self", True),
    (2 * HOUR, "zero", False),  # the null signal to 0 reaches this process group
])
def test_sweep_temporaries(cache, monkeypatch, idle, owner, removed):
    now = 2_000_000_000.0
    monkeypatch.setattr(time, "time", lambda: now)
    pid = {"dead": S.dead_pid(), "self": os.getpid(), "zero": 0}[owner]
    name = S.entry_name(7) + f".tmp.{pid}"
    (cache / name / "part").mkdir(parents=True)
    S.age(cache / name, idle, now)
    _open._sweep(str(cache), "")
    assert (cache / name).exists() is not removed


def test_sweep_touches_only_what_the_cache_made(cache, monkeypatch, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_bytes(b"p" * 100)
    own = S.make_entry(cache, S.entry_name(0), 100, 3 * HOUR)
    foreign = ["photos", "notes.tmp.12", "backup.tmp.2024", S.entry_name(1).upper(), S.entry_name(2)[:-1],
               S.entry_name(3) + ".tmp.x", "x" + S.entry_name(4) + ".tmp.1"]
    for name in foreign + [".idx", ".hidden"]:
        (cache / name).mkdir()
        (cache / name / "f").write_bytes(b"u" * 100)
        S.age(cache / name, 48 * HOUR)
    (cache / S.entry_name(5)).symlink_to(outside, target_is_directory=True)
    (cache / S.entry_name(6)).write_bytes(b"a file")
    set_cap(monkeypatch, 0)
    _open._sweep(str(cache), "")
    assert not os.path.exists(own)
    left = sorted(os.listdir(cache))
    assert left == sorted(foreign + [".idx", ".hidden", S.entry_name(5), S.entry_name(6)])
    assert (outside / "precious").read_bytes() == b"p" * 100


@pytest.mark.parametrize("cap", ["nan", "inf", "NaN", "+Infinity"])
def test_sweep_without_a_cap_does_nothing(cache, monkeypatch, cap):
    S.make_entry(cache, S.entry_name(0), 10, 3 * HOUR)
    tmp = cache / (S.entry_name(1) + ".tmp.0")
    tmp.mkdir()
    S.age(tmp, 3 * 86400)
    monkeypatch.setenv("VELMORA_AVATAR_CACHE_GB", cap)
    _open._sweep(str(cache), "")
    assert len(os.listdir(cache)) == 2


def test_sweep_of_a_missing_directory(cache):
    assert _open._sweep(str(cache / "none"), "") is None


def test_partial_removal_keeps_its_bytes(cache, monkeypatch):
    first = S.make_entry(cache, S.entry_name(0), 300, 5 * HOUR)
    second = S.make_entry(cache, S.entry_name(1), 300, 4 * HOUR)
    real = shutil.rmtree

    def stubborn(path, *a, **k):
        if os.path.basename(path).startswith(os.path.basename(first)):  # only the payload goes
            os.unlink(os.path.join(path, "payload.bin"))
            return None
        return real(path, *a, **k)

    monkeypatch.setattr(shutil, "rmtree", stubborn)
    set_cap(monkeypatch, 400)  # one removal would do, had it been whole
    _open._sweep(str(cache), "")
    # What is left of the first still counts, under its temporary name.
    assert os.path.exists(first + ".tmp." + str(os.getpid())) and not os.path.exists(second)


def test_sweep_killed_part_way_leaves_the_entry_name_free(cache, tmp_path, monkeypatch):
    src = S.packed(tmp_path / "anna.imx")
    dest = _open._materialise(str(src))
    os.close(_open._HELD.pop(dest))
    S.age(dest, 5 * HOUR)
    real = shutil.rmtree

    def killed(path, *a, **k):
        # The removal dies after the marker went, as a killed process would.
        os.unlink(os.path.join(path, "manifest.json"))
        raise SystemExit

    monkeypatch.setattr(shutil, "rmtree", killed)
    with pytest.raises(SystemExit):
        _open._evict(dest)
    monkeypatch.setattr(shutil, "rmtree", real)
    assert not os.path.lexists(dest)
    left = dest + ".tmp." + str(S.dead_pid())
    os.rename(dest + ".tmp." + str(os.getpid()), left)  # the dead process's
    # The next open unfolds the avatar again, and a later sweep clears what
    # the dead removal left once it has idled.
    monkeypatch.setattr(_open, "_SWEPT", False)
    assert _open._materialise(str(src)) == dest
    assert S.tree(dest) == S.avatar_members()
    assert os.path.isdir(left)
    S.age(left, 5 * HOUR)
    _open._sweep(str(cache), dest)
    assert sorted(os.listdir(cache)) == [".idx", os.path.basename(dest)]


def test_locked_entries_are_spared_and_the_probe_lock_lasts_the_removal(cache, monkeypatch):
    ctx = multiprocessing.get_context("spawn")
    used = S.make_entry(cache, S.entry_name(0), 100, 5 * HOUR)
    idle = S.make_entry(cache, S.entry_name(1), 100, 4 * HOUR)
    ready, release = ctx.Event(), ctx.Event()
    child = ctx.Process(target=S.hold_shared, args=(os.path.join(used, "manifest.json"), ready, release))
    child.start()
    seen = []
    real = shutil.rmtree

    def check_then_remove(path, *a, **k):
        # While the sweep removes the tree, nobody can take the entry up.
        fd = os.open(os.path.join(path, "manifest.json"), os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            seen.append("unlocked")
        except BlockingIOError:
            seen.append("locked")
        finally:
            os.close(fd)
        return real(path, *a, **k)

    try:
        assert ready.wait(30)
        monkeypatch.setattr(shutil, "rmtree", check_then_remove)
        set_cap(monkeypatch, 0)
        _open._sweep(str(cache), "")
    finally:
        release.set()
        child.join(30)
    assert os.path.exists(used) and not os.path.exists(idle) and seen == ["locked"]
    # With the lock gone the entry goes too.
    _open._sweep(str(cache), "")
    assert not os.path.exists(used)


def test_du_counts_files_and_links_not_linked_folders(tmp_path):
    (tmp_path / "d" / "e").mkdir(parents=True)
    (tmp_path / "d" / "a").write_bytes(b"a" * 10)
    (tmp_path / "d" / "e" / "b").write_bytes(b"b" * 20)
    (tmp_path / "big").mkdir()
    (tmp_path / "big" / "c").write_bytes(b"c" * 1000)
    (tmp_path / "d" / "linkdir").symlink_to(tmp_path / "big", target_is_directory=True)
    (tmp_path / "d" / "linkfile").symlink_to(tmp_path / "big" / "c")
    (tmp_path / "d" / "dangling").symlink_to(tmp_path / "nothing")
    links = len(str(tmp_path / "big" / "c")) + len(str(tmp_path / "nothing"))
    assert _open._du(str(tmp_path / "d")) == 30 + links
    assert _open._du(str(tmp_path / "none")) == 0


def test_pid_alive():
    assert _open._pid_alive(os.getpid()) and _open._pid_alive(0) and not _open._pid_alive(S.dead_pid())


# ---- bundle cache ---------------------------------------------------------------


@pytest.fixture
def sweeps(monkeypatch):
    calls = []
    real = _open._sweep
    monkeypatch.setattr(_open, "_sweep", lambda avatars, keep: calls.append(keep) or real(avatars, keep))
    return calls


def test_directory_source_is_itself(cache, tmp_path, sweeps):
    d = tmp_path / "bundle"
    d.mkdir()
    assert _open._materialise(str(d)) == str(d)
    assert not cache.parent.exists() and sweeps == []


def test_packed_avatar_is_unfolded_once_and_held(cache, tmp_path, sweeps):
    src = S.packed(tmp_path / "anna.imx")
    dest = _open._materialise(str(src))
    assert dest == os.path.join(str(cache), S.key_of(src))
    assert S.tree(dest) == S.avatar_members()
    assert list(_open._HELD) == [dest] and sweeps == [dest]
    fd = _open._HELD[dest]
    assert os.fstat(fd).st_ino == os.stat(os.path.join(dest, "manifest.json")).st_ino
    # Again: same entry, no second descriptor, no second sweep.
    assert _open._materialise(str(src)) == dest
    assert _open._HELD == {dest: fd} and sweeps == [dest]
    assert sorted(os.listdir(cache)) == [".idx", S.key_of(src)]
    # A new entry sweeps again.
    other = S.packed(tmp_path / "other.imx", {**S.avatar_members(), "x.bin": b"x"})
    assert _open._materialise(str(other)) != dest and len(sweeps) == 2


def index_names(cache):
    return sorted(os.listdir(cache / ".idx"))


def identity_name(path, st):
    ident = f"{os.path.abspath(path)} {st.st_size} {st.st_mtime_ns} {st.st_ino}"
    return hashlib.sha256(ident.encode()).hexdigest()[:32]


def test_one_entry_per_content(cache, tmp_path):
    src = S.packed(tmp_path / "anna.imx")
    shutil.copy(src, tmp_path / "copy.imx")
    os.link(src, tmp_path / "hard.imx")
    os.symlink(src, tmp_path / "soft.imx")
    paths = {_open._materialise(str(tmp_path / n)) for n in ("anna.imx", "copy.imx", "hard.imx", "soft.imx")}
    assert len(paths) == 1
    names = index_names(cache)
    assert len(names) == 4
    # The link is named by its own path, with the target's size, time and inode.
    link = tmp_path / "soft.imx"
    assert identity_name(link, os.stat(link)) in names
    # A new time: a new index entry, the same cache entry, the old index stays.
    os.utime(src, ns=(1_000_000_000, 1_000_000_000))
    assert _open._materialise(str(src)) in paths
    assert len(index_names(cache)) == 5 and set(names) <= set(index_names(cache))


@pytest.mark.parametrize("content, trusted", [
    ("{k}", True), ("{k}\n", True), ("  {k} \n", True),
    ("{K}", False), ("{k31}", False), ("{k}0", False), ("{k}ab", False), ("garbage", False), ("", False),
])
def test_index_content(cache, tmp_path, content, trusted):
    src = S.packed(tmp_path / "anna.imx")
    st = os.stat(src)
    real = S.key_of(src)[7:]
    planted = "0123456789abcdef" * 2  # a well-formed key is trusted without hashing
    index = cache / ".idx" / identity_name(src, st)
    index.parent.mkdir(parents=True)
    text = content.format(k=planted, K=planted.upper(), k31=planted[:31])
    index.write_text(text)
    key = _open._content_key(str(src), st, str(cache))
    if trusted:
        assert key == "sha256-" + planted and index.read_text() == text
    else:
        assert key == "sha256-" + real and index.read_text() == real


def test_unwritable_cache_root(cache, tmp_path, monkeypatch):
    src = S.packed(tmp_path / "anna.imx")
    cache.parent.mkdir()
    cache.write_bytes(b"not a folder")
    with pytest.raises(Failed) as e:
        _open._materialise(str(src))
    assert str(e.value) == "could not prepare that avatar" and isinstance(e.value.detail, OSError)
    assert e.value.__cause__ is None and e.value.__suppress_context__
    # A complete entry is still used when nothing about it can be written.
    cache.unlink()
    dest = cache / S.key_of(src)
    dest.mkdir(parents=True)
    imx_bundles.write_bundle(dest, S.avatar_members())
    (cache / ".idx").write_bytes(b"a file in the index's place")

    def refuse(*a, **k):
        raise PermissionError(13, "refused")

    monkeypatch.setattr(os, "utime", refuse)
    monkeypatch.setattr(fcntl, "flock", refuse)
    assert _open._materialise(str(src)) == str(dest) and _open._HELD == {}


def test_missing_source_passes_unchanged(cache, tmp_path):
    with pytest.raises(FileNotFoundError):
        _open._materialise(str(tmp_path / "none.imx"))


@pytest.mark.parametrize("members, why", [
    ({"first.bin": b"1", "../escape.bin": b"bad"}, "unsafe"),
    ({"a.bin": b"alpha"}, "manifest"),  # no manifest.json: not usable
    ({"manifest.json/x": b"{}"}, "manifest"),  # a folder by that name is no marker
])
def test_unusable_avatar_leaves_nothing(cache, tmp_path, members, why):
    src = tmp_path / "bad.imx"
    src.write_bytes(imx_bundles.pack(list(members.items())))
    with pytest.raises(InvalidAvatar) as e:
        _open._materialise(str(src))
    assert str(e.value) == "that is not a usable avatar" and e.value.__cause__ is None
    assert (isinstance(e.value.detail, ValueError) and "unsafe" in str(e.value.detail)) if why == "unsafe" else \
        e.value.detail == "it holds no manifest.json"
    assert os.listdir(cache) == [".idx"]
    # Nothing written outside the temporary either.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.imx", "cache"]


def test_unfold_errors_map_by_kind(cache, tmp_path, monkeypatch):
    src = S.packed(tmp_path / "anna.imx")
    for raised, kind, message in ((KeyError("odd"), InvalidAvatar, "that is not a usable avatar"),
                                  (OSError(28, "No space left on device"), Failed, "could not prepare that avatar")):
        def unfold(source, tmp, raised=raised):
            (pathlib.Path(tmp) / "half.bin").write_bytes(b"h")
            raise raised

        monkeypatch.setattr(_offline, "unfold_imx", unfold)
        with pytest.raises(kind) as e:
            _open._materialise(str(src))
        assert str(e.value) == message and e.value.detail is raised
        assert os.listdir(cache) == [".idx"]
    monkeypatch.delattr(_offline, "unfold_imx")
    with pytest.raises(ImportError):
        _open._materialise(str(src))


def test_entry_removed_while_waiting_is_unfolded_again(cache, tmp_path):
    src = S.packed(tmp_path / "anna.imx", S.avatar_members(200))
    # An entry another process made, being removed by a sweep that holds
    # the exclusive lock.
    dest = cache / S.key_of(src)
    imx_bundles.write_bundle(dest, S.avatar_members(200))
    S.age(dest, 5 * HOUR)
    fd = os.open(dest / "manifest.json", os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    old_inode = os.fstat(fd).st_ino

    def sweep():
        time.sleep(0.3)
        shutil.rmtree(dest, ignore_errors=True)
        os.close(fd)

    t = threading.Thread(target=sweep)
    t.start()
    got = _open._materialise(str(src))
    t.join()
    assert got == str(dest) and S.tree(dest) == S.avatar_members(200)
    held = _open._HELD[got]
    assert os.fstat(held).st_ino == os.stat(dest / "manifest.json").st_ino != old_inode
    with pytest.raises(BlockingIOError):
        probe = os.open(dest / "manifest.json", os.O_RDONLY)
        try:
            fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(probe)


PLANTED = ["link to a folder", "link to a file", "dangling link", "file", "stale folder"]


def victim_folder(tmp_path):
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "keep.txt").write_text("precious")
    return victim


def plant(at, what, victim):
    """Puts one of PLANTED at ``at``, the links pointing into ``victim``."""
    at.parent.mkdir(parents=True, exist_ok=True)
    if what == "link to a folder":
        at.symlink_to(victim)
    elif what == "link to a file":
        at.symlink_to(victim / "keep.txt")
    elif what == "dangling link":
        at.symlink_to(victim / "nothing")
    elif what == "file":
        at.write_bytes(b"left over")
    else:
        at.mkdir()
        (at / "stale.bin").write_bytes(b"old")


@pytest.mark.parametrize("planted", PLANTED)
def test_whatever_is_at_the_temporary_names_is_never_followed(cache, tmp_path, planted):
    # Another user of a shared cache plants something at the names this
    # process writes through: the unfold temporary and the index temporary.
    src = S.packed(tmp_path / "anna.imx")
    st = os.stat(src)
    victim = victim_folder(tmp_path)
    dest = cache / S.key_of(src)
    for at in [pathlib.Path(f"{dest}.tmp.{os.getpid()}"), cache / ".idx" / f"{identity_name(src, st)}.{os.getpid()}"]:
        plant(at, planted, victim)
    assert _open._materialise(str(src)) == str(dest)
    assert not dest.is_symlink() and S.tree(dest) == S.avatar_members()
    assert S.tree(victim) == {"keep.txt": b"precious"}
    assert sorted(os.listdir(cache)) == [".idx", dest.name]
    index = cache / ".idx" / identity_name(src, st)
    assert not index.is_symlink() and index.read_text() == S.key_of(src)[7:]
    assert os.listdir(cache / ".idx") == [index.name]


@pytest.mark.parametrize("planted", ["link to a folder", "link to a folder with an index entry", "link to a file",
                                     "dangling link", "file"])
def test_whatever_is_at_the_index_folder_is_never_followed(cache, tmp_path, planted):
    # Another user of a shared cache plants a link at the index folder. The
    # index is neither read nor written through it: the file is hashed and
    # its entry made and used as ever, and the planted thing stays as it was.
    src = S.packed(tmp_path / "anna.imx")
    victim = victim_folder(tmp_path)
    if planted.endswith("index entry"):
        (victim / identity_name(src, os.stat(src))).write_text("0123456789abcdef" * 2)
    before = S.tree(victim)
    idx = cache / ".idx"
    plant(idx, planted.removesuffix(" with an index entry"), victim)
    dest = cache / S.key_of(src)
    for _ in range(2):
        assert _open._materialise(str(src)) == str(dest)
    assert S.tree(dest) == S.avatar_members()
    assert S.tree(victim) == before and sorted(os.listdir(victim)) == sorted(before)
    assert idx.is_symlink() == (planted != "file") and sorted(os.listdir(cache)) == [".idx", dest.name]


def test_a_pipe_at_an_index_entry_does_not_hold_up_an_open(cache, tmp_path):
    # A reader that opened the planted pipe would wait for a writer for ever.
    src = S.packed(tmp_path / "anna.imx")
    pipe = cache / ".idx" / identity_name(src, os.stat(src))
    pipe.parent.mkdir(parents=True)
    os.mkfifo(pipe)
    got = []
    opener = threading.Thread(target=lambda: got.append(_open._materialise(str(src))), daemon=True)
    opener.start()
    try:
        opener.join(120)  # a guard against hanging for ever, not a measure
        assert got == [str(cache / S.key_of(src))]
        # Rewritten, as any index entry that is no key is.
        assert pipe.read_text() == S.key_of(src)[7:]
    finally:
        try:  # lets a reader stuck on the pipe go, and with it the cache's lock
            os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        opener.join()


def test_a_stopped_sweeper_does_not_hold_up_an_open(cache, tmp_path, monkeypatch):
    # A process took the entry's exclusive lock, as a sweep does before it
    # removes an entry, and was stopped there. The open waits for the lock a
    # bounded time, then uses the entry without its shared lock.
    monkeypatch.setattr(_open, "_HOLD_WAIT_S", 0.2)
    src = S.packed(tmp_path / "anna.imx")
    dest = cache / S.key_of(src)
    imx_bundles.write_bundle(dest, S.avatar_members())
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, os, signal\n"
         f"fd = os.open({str(dest / 'manifest.json')!r}, os.O_RDONLY)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('locked', flush=True)\nos.kill(os.getpid(), signal.SIGSTOP)\n"],
        stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        got = []
        opener = threading.Thread(target=lambda: got.append(_open._materialise(str(src))), daemon=True)
        opener.start()
        opener.join(120)  # a guard against hanging for ever, not a measure
        assert got == [str(dest)] and _open._HELD == {}
        assert S.tree(dest) == S.avatar_members()
    finally:
        holder.kill()
        holder.wait()
    # Once the lock is gone the next open holds the entry.
    assert _open._materialise(str(src)) == str(dest) and list(_open._HELD) == [str(dest)]


def test_two_threads_materialise_one_avatar(cache, tmp_path, monkeypatch):
    src = S.packed(tmp_path / "anna.imx")
    calls = []
    real = _offline.unfold_imx

    def slow(source, tmp):
        calls.append(tmp)
        time.sleep(0.2)
        real(source, tmp)

    monkeypatch.setattr(_offline, "unfold_imx", slow)
    got = []
    threads = [threading.Thread(target=lambda: got.append(_open._materialise(str(src)))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 2 and got[0] == got[1] and len(calls) == 1
    assert sorted(os.listdir(cache)) == [".idx", S.key_of(src)] and list(_open._HELD) == [got[0]]


# ---- processes ---------------------------------------------------------------------


def test_two_processes_materialise_one_new_avatar(cache, tmp_path):
    src = S.packed(tmp_path / "anna.imx", S.avatar_members(300))
    ctx = multiprocessing.get_context("spawn")
    barrier, results = ctx.Barrier(2), ctx.Queue()
    procs = [ctx.Process(target=S.materialise_after, args=(barrier, cache.parent, src, results)) for _ in range(2)]
    for p in procs:
        p.start()
    out = [results.get(timeout=60) for _ in procs]
    for p in procs:
        p.join(30)
    assert out[0][0] == out[1][0] == os.path.join(str(cache), S.key_of(src))
    assert all(complete and locked and files == S.avatar_members(300) for _, complete, locked, files in out)
    assert sorted(os.listdir(cache)) == [".idx", S.key_of(src)]


def test_use_while_another_process_sweeps(cache, tmp_path):
    members = S.avatar_members(300)
    src = S.packed(tmp_path / "anna.imx", members)
    dest = os.path.join(str(cache), S.key_of(src))
    ctx = multiprocessing.get_context("spawn")
    # The user starts at staggered moments of the sweep: before it, while it
    # sizes the entries, while it removes the tree, after it.
    for delay in [i * 0.002 for i in range(12)]:
        if os.path.isdir(dest):
            S.age(dest, 5 * HOUR)  # old and unlocked: the sweep wants it gone
        barrier, results = ctx.Barrier(2), ctx.Queue()
        user = ctx.Process(target=S.materialise_after, args=(barrier, cache.parent, src, results, delay))
        sweeper = ctx.Process(target=S.sweep_after, args=(barrier, cache.parent, 3))
        user.start()
        sweeper.start()
        got, complete, locked, files = results.get(timeout=60)
        user.join(30)
        sweeper.join(30)
        assert got == dest and complete and locked and files == members
