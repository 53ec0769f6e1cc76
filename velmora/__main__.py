"""``python -m velmora``: the command line.

    python -m velmora render AVATAR AUDIO [-o OUT.mp4]

Importing this module runs nothing.
"""

import os
import signal
import subprocess
import sys
import time

from velmora._mp4 import (_DEFAULT_FPS, _frame_rate, _new_temporary, _no_new_file, _not_a_video_file, _require_writer,
                          _write)

# ---- the command line ----------------------------------------------------------


class _Progress:
    """Render progress on a text stream: a bar redrawn in place on a
    terminal, else a plain line every ``every`` frames; ``close()`` ends it
    with the final count. A stream that fails a write (a closed pipe) gets
    no more progress."""

    _BAR = 24

    def __init__(self, stream, every=_DEFAULT_FPS, clock=time.monotonic):
        self._stream = stream
        self._tty = _is_terminal(stream)
        self._every = max(1, int(every))
        self._clock = clock
        self._start = clock()
        self._drawn = 0.0
        self._done = 0
        self._expected = None
        self._shown = -1

    def __call__(self, done, expected):
        self._done, self._expected = done, expected
        now = self._clock()
        if self._tty:
            if now - self._drawn >= 0.1:
                self._drawn = now
                self._show(now)
        elif done % self._every == 0:
            self._show(now)

    def _text(self, now):
        rate = self._done / (now - self._start) if now > self._start else 0.0
        if self._expected:
            count = f"{self._done}/{self._expected} frames"
        else:
            count = f"{self._done} frames"
        return f"{count}, {rate:.1f} fps"

    def _show(self, now):
        self._shown = self._done
        if self._tty:
            if self._expected:
                fill = min(self._BAR, self._done * self._BAR // self._expected)
                bar = "[" + "#" * fill + "." * (self._BAR - fill) + "] "
            else:
                bar = ""
            self._put("\r\033[Krendering " + bar + self._text(now))
        else:
            self._put("rendering: " + self._text(now) + "\n")

    def _put(self, text):
        if self._stream is None:
            return
        try:
            self._stream.write(text)
            self._stream.flush()
        except OSError:
            self._stream = None

    def close(self):
        """Shows the last count once more if it was not shown, and ends the
        bar's line."""
        if self._done and self._shown != self._done:
            self._show(self._clock())
        if self._tty and self._shown >= 0:
            self._put("\n")


def _is_terminal(stream):
    try:
        return bool(stream.isatty())
    except (AttributeError, OSError, ValueError):  # None, or closed
        return False


class _Stop(BaseException):
    """The command was told to stop by a signal (``signum``)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class _Signals:
    """While the command runs, SIGINT, SIGTERM and SIGHUP are only noted:
    raised as an exception wherever they land (in an import, in a library
    that turns it into an error of its own, between a native call and the
    statement that keeps its handle), an interrupt could be lost or reported
    as a failure. ``check()`` raises `_Stop` for the first noted, at the
    points where stopping is safe. A signal ignored when the command started
    stays ignored (under nohup, in the background of a script). Off the main
    thread nothing is installed and Python's own KeyboardInterrupt stays."""

    SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))
    # What the signals get when the command ends: None puts back the
    # handlers of before (main called in a process that goes on).
    after = None

    def __enter__(self):
        self.signum = None
        self._saved = {}
        try:
            for signum in self.SIGNALS:
                # None: a handler Python did not install, and could not put back.
                if signal.getsignal(signum) not in (None, signal.SIG_IGN):
                    self._saved[signum] = signal.signal(signum, self._note)
        except ValueError:  # not the main thread: nothing was installed
            pass
        except BaseException:
            self._restore()
            raise
        return self

    def _note(self, signum, frame):
        if self.signum is None:
            self.signum = signum

    def check(self):
        if self.signum is not None:
            raise _Stop(self.signum)

    def _restore(self):
        while self._saved:
            signum, handler = self._saved.popitem()
            signal.signal(signum, handler if self.after is None else self.after)

    def __exit__(self, *exc):
        self._restore()
        return False


def _stopped(signum):
    """Says why the command stopped; its exit status."""
    if signum == signal.SIGINT:
        # On a terminal the line starts after a progress bar or the echoed ^C.
        _tell("\n" * _is_terminal(sys.stderr) + "velmora: interrupted\n")
    else:
        _tell(f"velmora: stopped by {signal.Signals(signum).name}\n")
    return 128 + signum


def _parser():
    import argparse

    class Parser(argparse.ArgumentParser):
        def _print_message(self, message, file=None):
            # Usage errors reach the user as the command's other messages do.
            if message and file is sys.stdout:
                super()._print_message(message, file)
            elif message:
                _tell(message)

    p = Parser(
        prog="python -m velmora",
        description="Talking avatars on this machine: render speech on an avatar to an MP4.",
    )
    commands = p.add_subparsers(dest="command", metavar="COMMAND")
    r = commands.add_parser(
        "render",
        help="render an audio file on an avatar into an MP4 (H.264 video with the speech as AAC)",
        description="Render AUDIO (any file ffmpeg or PyAV can decode) on AVATAR (an avatar file or an unpacked "
                    "avatar folder on this machine) into an MP4 with the speech as its sound. Progress goes to "
                    "standard error; the video's path, frame count and duration to standard output.",
        epilog="Speech models: a lumeth2-light or -golden avatar does not carry the shared speech encoder its "
               "motion comes from, an ONNX file found when the avatar is opened: W2V_ONNX when set; else "
               "VELMORA_W2V_ONNX when it names a file; else the first file, in name order, of the folder "
               "$VELMORA_MODELS_ROOT, then of $VELMORA_MODELS_ROOT/lumeth2-resources, named a2x_w2v*.onnx, "
               "wav2vec2*8s*.onnx, wav2vec2_int8.onnx, audio_encoder_fp32.onnx or audio_encoder_fp16.onnx. "
               "After `make demo`: export VELMORA_MODELS_ROOT=$PWD/build/demo/models. The other families carry "
               "their own models.",
    )
    r.add_argument("avatar", metavar="AVATAR", help="avatar file or folder")
    r.add_argument("audio", metavar="AUDIO", help="speech audio file")
    r.add_argument("-o", "--output", metavar="OUT.mp4",
                   help="the video to write (default: AUDIO's name with .mp4, in the current folder)")
    r.add_argument("-v", "--verbose", action="store_true",
                   help="show the engines' own lines as they come (by default they are shown only when the "
                        "render fails)")
    return p


def _open_standard_fds():
    """Points a closed standard file descriptor (0, 1 or 2) at the null
    device, so that no file opened later takes its number, and with it what
    native code writes to standard error."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            os.set_inheritable(fd, True)


def _tell(text):
    """Writes ``text`` for the user on standard error or, when that cannot
    take it (closed, or a pipe that nobody reads), on standard output."""
    for stream in (sys.stderr, sys.stdout):
        try:
            stream.write(text)
            stream.flush()
            return
        except BrokenPipeError:
            if stream is sys.stdout:
                _drop_stdout()
        except (AttributeError, OSError):
            pass


def _drop_stdout():
    """Points standard output at the null device once its reader is gone,
    so that the interpreter's last flush of what could not be written
    finds nothing to fail on."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)


def _say(message, detail=None):
    text = "velmora: " + str(message) + "\n"
    # A program's text (ffmpeg's) ends with a line break of its own.
    detail = "" if detail is None else str(detail).rstrip()
    if detail:
        text += "  (" + detail + ")\n"
    _tell(text)


def _flush_stderr():
    try:
        sys.stderr.flush()
    except (AttributeError, OSError):
        pass


# The keeper of a quiet render's standard error, a process of its own. It
# reads the pipe named by its first argument, holding the last bytes (its
# second argument), and waits on its standard input for the verdict: "q"
# drops what it holds, "s" copies it to its standard error, and an end of
# input without a verdict (the render process died) copies it and says so,
# on standard output when the third argument says standard error is closed
# or a write there fails.
_KEEPER = r"""
import os, select, sys
data, keep, closed = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "closed"
os.set_blocking(data, False)
held, cut = bytearray(), False

def take():
    global held, cut
    while True:
        try:
            got = os.read(data, 65536)
        except BlockingIOError:
            return True
        if not got:
            return False
        held += got
        if len(held) > 2 * keep:
            held, cut = held[-keep:], True

def put(fd, text):
    while text:
        text = text[os.write(fd, text):]

watch = [0, data]
while True:
    ready = select.select(watch, [], [])[0]
    if data in ready and not take():
        watch.remove(data)
    if 0 in ready:
        break
verdict = os.read(0, 1)
if data in watch:
    take()
if verdict != b"q":
    if cut:
        held[:0] = b"[... earlier lines left out ...]\n"
    try:
        put(2, bytes(held))
    except OSError:
        closed = True
    if not verdict:
        line = "velmora: the render ended abruptly"
        if held and not closed:
            line += "; the lines above are the last it wrote"
        try:
            put(1 if closed else 2, line.encode() + b"\n")
        except OSError:
            pass
"""
_KEEP = 1 << 20


class _Captured:
    """While the block runs, what is written to file descriptor 2 (so native
    code and FFmpeg too) goes down a pipe to a keeper process, which holds
    it; ``terminal`` writes to the standard error of before. When the block
    ends the keeper drops what it holds or, after ``show()``, copies it to
    that standard error. When this process dies in the block (a native
    abort, a fatal signal) the keeper copies it too, below the Python stack
    that the fault handler writes, and says that the render ended abruptly.
    The keeper has a session of its own, so a Ctrl-C at the terminal reaches
    the render only. When no keeper can be started nothing is caught."""

    def __enter__(self):
        import faulthandler

        _flush_stderr()
        self._verdict = b"q"
        self._saved = os.dup(2)
        self.terminal = os.fdopen(os.dup(2), "w", errors="backslashreplace")
        read, write = os.pipe()
        try:
            self._keeper = subprocess.Popen(
                [sys.executable, "-I", "-S", "-c", _KEEPER, str(read), str(_KEEP),
                 "closed" if sys.stderr is None else "open"],
                stdin=subprocess.PIPE, stderr=self._saved, pass_fds=(read,), start_new_session=True)
        except (OSError, ValueError):
            self._keeper = None
        finally:
            os.close(read)
        if self._keeper is not None:
            os.dup2(write, 2)
        os.close(write)
        self._faults = self._keeper is not None and not faulthandler.is_enabled()
        if self._faults:
            faulthandler.enable(file=2)
        return self

    def show(self):
        self._verdict = b"s"

    def __exit__(self, *exc):
        import faulthandler

        _flush_stderr()
        if self._faults:
            faulthandler.disable()
        if self._keeper is not None:
            os.dup2(self._saved, 2)
            try:
                self._keeper.stdin.write(self._verdict)
                self._keeper.stdin.close()
            except OSError:
                pass
            self._keeper.wait()
        os.close(self._saved)
        try:
            self.terminal.close()
        except OSError:
            pass
        return False


class _PassThrough:
    """The --verbose form of `_Captured`: nothing is caught."""

    def __enter__(self):
        self.terminal = sys.stderr
        return self

    def show(self):
        pass

    def __exit__(self, *exc):
        return False


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _output_refusal(out, name):
    """Why no video can be written at ``out``, as (message, detail), or
    None. The writer makes a new file in the folder of ``out`` and renames
    it onto ``out``, so that folder must take a new file: one is made and
    removed to know. ``name`` is the file name suggested for a folder."""
    if not out:
        return "name the video to write with -o", None
    if os.path.isdir(out) or not os.path.basename(out):
        return f"-o {out} names a folder: give it the video's file, such as -o {os.path.join(out, name)}", None
    kind = _not_a_video_file(out)
    if kind is not None:
        return f"-o {out} is {kind}, which the video would replace: give it the video's file", None
    try:
        probe, fd = _new_temporary(out)
    except OSError as e:
        why, detail = _no_new_file(out, e)
        return f"cannot write the video to {out}: {why}", detail
    os.close(fd)
    try:
        os.unlink(probe)
    except OSError:
        pass
    return None


def _render(args, stops):
    from velmora._errors import AvatarError
    from velmora._open import _CODE, _whole_clip
    from velmora._open import open as open_avatar

    name = os.path.splitext(os.path.basename(args.audio))[0] + ".mp4"
    out = args.output if args.output is not None else name
    # Refused before anything loads: an avatar of the service, a video that
    # cannot be written, then audio that cannot be read or holds nothing.
    if _CODE.match(args.avatar) and not os.path.exists(args.avatar):
        _say(f"{args.avatar} looks like the code of an avatar held by the service, and this command cannot "
             "fetch avatars from the service: give the path of an avatar file or folder on this machine")
        return 1
    refusal = _output_refusal(out, name)
    if refusal is not None:
        _say(*refusal)
        return 1
    try:
        _require_writer()
        try:
            clip = _whole_clip(args.audio)
        except (FileNotFoundError, TypeError) as e:
            stops.check()
            _say(e)
            return 1
    except AvatarError as e:
        # ffmpeg, in the command's process group, dies of a Ctrl-C too.
        stops.check()
        _say(e, e.detail)
        return 1
    stops.check()
    if len(clip) < 2:
        _say("could not read that audio", "no audio in that file")
        return 1
    if _same_file(out, args.audio):
        _say(f"the video would replace the audio file {args.audio}; name another with -o")
        return 1
    if not args.verbose:
        os.environ["VELMORA_ENGINE_QUIET"] = "1"
    failure = None
    with (_PassThrough() if args.verbose else _Captured()) as caught:
        try:
            with open_avatar(args.avatar) as avatar:
                stops.check()
                fps = _frame_rate(avatar)
                progress = _Progress(caught.terminal, every=fps)

                def step(done, expected):
                    progress(done, expected)
                    stops.check()

                try:
                    n = _write(avatar, clip, out, step)
                finally:
                    progress.close()
        except (KeyboardInterrupt, _Stop):
            raise
        except Exception as e:
            # A failure that came with a signal is the signal's doing.
            stops.check()
            # The engines' lines of a failed render tell what went wrong.
            failure = e
            caught.show()
    if failure is not None:
        if not isinstance(failure, AvatarError):
            raise failure
        _say(failure, failure.detail)
        return 1
    # The video is in place; a signal noted until here still stops the run.
    stops.check()
    try:
        print(f"{out}: {n} frames, {n / fps:.2f} s", flush=True)
    except BrokenPipeError:
        # Nobody reads the result: the video stays and nothing more is said.
        _drop_stdout()
        return 128 + signal.SIGPIPE
    except OSError as e:
        # A full disk or device: the video stays, and the line that did not
        # go out is dropped with standard output.
        _drop_stdout()
        _say(f"could not write to standard output: {e.strerror or e}")
        return 1
    return 0


def main(argv=None):
    """Runs the command line; returns the exit status (0 done, 1 refused or
    failed, 2 usage, 130 interrupted, 128 + N stopped by signal N (SIGTERM,
    SIGHUP), 141 the reader of standard output gone)."""
    _open_standard_fds()
    with _Signals() as stops:
        parser = _parser()
        args = parser.parse_args(argv)
        if args.command is None:
            parser.print_help(sys.stderr)
            return 2
        try:
            return _render(args, stops)
        except _Stop as e:
            return _stopped(e.signum)
        except KeyboardInterrupt:
            return _stopped(signal.SIGINT)


def _run(argv=None):
    """Runs the command line as a program: exits with the status of main.
    The run is over once main returns, so the signals it noted are ignored
    from then on: one that comes as the interpreter ends (from an exit hook,
    or a late Ctrl-C) must not turn the run into a traceback."""
    _Signals.after = signal.SIG_IGN
    sys.exit(main(argv))


if __name__ == "__main__":
    _run()
