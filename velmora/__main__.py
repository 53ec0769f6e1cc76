"""``python -m velmora``: the command line.

    python -m velmora render AVATAR AUDIO [-o OUT.mp4]

Importing this module runs nothing.
"""

import os
import sys
import tempfile
import time

from velmora._mp4 import _DEFAULT_FPS, _frame_rate, _require_writer, _write

# ---- the command line ----------------------------------------------------------


class _Progress:
    """Render progress on a text stream: a bar redrawn in place on a
    terminal, else a plain line every ``every`` frames; ``close()`` ends it
    with the final count."""

    _BAR = 24

    def __init__(self, stream, every=_DEFAULT_FPS, clock=time.monotonic):
        self._stream = stream
        self._tty = bool(getattr(stream, "isatty", lambda: False)())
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
            self._stream.write("\r\033[Krendering " + bar + self._text(now))
        else:
            self._stream.write("rendering: " + self._text(now) + "\n")
        self._stream.flush()

    def close(self):
        """Shows the last count once more if it was not shown, and ends the
        bar's line."""
        if self._done and self._shown != self._done:
            self._show(self._clock())
        if self._tty and self._shown >= 0:
            self._stream.write("\n")
            self._stream.flush()


def _parser():
    import argparse

    p = argparse.ArgumentParser(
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
    )
    r.add_argument("avatar", metavar="AVATAR", help="avatar file or folder")
    r.add_argument("audio", metavar="AUDIO", help="speech audio file")
    r.add_argument("-o", "--output", metavar="OUT.mp4",
                   help="the video to write (default: AUDIO's name with .mp4, in the current folder)")
    r.add_argument("-v", "--verbose", action="store_true",
                   help="show the engines' own lines as they come (by default they are shown only when the "
                        "render fails)")
    return p


class _Captured:
    """While the block runs, what is written to standard error, file
    descriptor 2 (so native code and FFmpeg too), goes into a temporary
    file; ``terminal`` writes to the standard error of before. Afterwards
    ``text`` holds what was caught."""

    text = ""

    def __enter__(self):
        sys.stderr.flush()
        self._saved = os.dup(2)
        try:
            self._file = tempfile.TemporaryFile()
            self.terminal = os.fdopen(os.dup(2), "w", errors="backslashreplace")
        except BaseException:
            os.close(self._saved)
            raise
        os.dup2(self._file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        sys.stderr.flush()
        os.dup2(self._saved, 2)
        os.close(self._saved)
        self.terminal.close()
        with self._file:
            self._file.seek(0)
            self.text = self._file.read().decode("utf-8", "replace")
        return False


class _PassThrough:
    """The --verbose form of `_Captured`: nothing is caught."""

    text = ""

    def __enter__(self):
        self.terminal = sys.stderr
        return self

    def __exit__(self, *exc):
        return False


def _say(message, detail=None):
    print("velmora: " + str(message), file=sys.stderr)
    if detail is not None and str(detail):
        print("  (" + str(detail) + ")", file=sys.stderr)


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _render(args):
    from velmora._errors import AvatarError, NotSupported
    from velmora._open import _CODE, _whole_clip
    from velmora._open import open as open_avatar

    out = args.output if args.output is not None else os.path.splitext(os.path.basename(args.audio))[0] + ".mp4"
    try:
        # What the video needs, then the audio: refused before any model loads.
        _require_writer()
        try:
            clip = _whole_clip(args.audio)
        except (FileNotFoundError, TypeError) as e:
            _say(e)
            return 1
    except AvatarError as e:
        _say(e, e.detail)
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
                fps = _frame_rate(avatar)
                progress = _Progress(caught.terminal, every=fps)
                try:
                    n = _write(avatar, clip, out, progress)
                finally:
                    progress.close()
        except KeyboardInterrupt:
            raise
        except Exception as e:
            failure = e
    if failure is not None:
        # The engines' lines of a failed render tell what went wrong.
        sys.stderr.write(caught.text)
        if not isinstance(failure, AvatarError):
            raise failure
        _say(failure, failure.detail)
        if isinstance(failure, NotSupported) and _CODE.match(args.avatar) and not os.path.exists(args.avatar):
            _say("this package cannot fetch avatars from the service: give the path of an avatar file or "
                 "folder on this machine")
        return 1
    print(f"{out}: {n} frames, {n / fps:.2f} s")
    return 0


def main(argv=None):
    """Runs the command line; returns the exit status (0 done, 1 refused or
    failed, 2 usage, 130 interrupted)."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        return _render(args)
    except KeyboardInterrupt:
        print(file=sys.stderr)
        _say("interrupted")
        return 130


if __name__ == "__main__":
    sys.exit(main())
