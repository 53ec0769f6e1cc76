"""Picture helpers the engine families share: channel order and fitting a
picture into a frame of another size. OpenCV is used when it is installed,
else NumPy does the same work more slowly."""

import numpy as np

__all__ = ["to_bgr", "Fit"]

_cv2 = []


def _opencv():
    """OpenCV when it is installed (it turns and scales pictures many
    times faster than NumPy), else None."""
    if not _cv2:
        try:
            import cv2
        except ImportError:
            cv2 = None
        _cv2.append(cv2)
    return _cv2[0]


def to_bgr(rgb):
    """Turns an H x W x 3 RGB array into BGR in place and returns it."""
    cv2 = _opencv()
    if cv2 is not None:
        return cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR, dst=rgb)
    red = rgb[:, :, 0].copy()
    rgb[:, :, 0] = rgb[:, :, 2]
    rgb[:, :, 2] = red
    return rgb


class Fit:
    """Scales W x H pictures into a ``width`` x ``height`` canvas, aspect
    kept, centred on black: bilinear (area when shrinking) with OpenCV,
    else nearest neighbour."""

    def __init__(self, w, h, width, height):
        self.size = (width, height)
        scale = min(width / w, height / h)
        nw, nh = max(1, min(width, round(w * scale))), max(1, min(height, round(h * scale)))
        self.box = ((height - nh) // 2, (width - nw) // 2, nh, nw)
        self.shrink = scale < 1.0
        self.rows = (np.arange(nh) * h) // nh
        self.cols = (np.arange(nw) * w) // nw

    def __call__(self, picture):
        width, height = self.size
        top, left, nh, nw = self.box
        canvas = np.zeros((height, width, 3), np.uint8)
        cv2 = _opencv()
        if cv2 is not None:
            how = cv2.INTER_AREA if self.shrink else cv2.INTER_LINEAR
            canvas[top:top + nh, left:left + nw] = cv2.resize(picture, (nw, nh), interpolation=how)
        else:
            canvas[top:top + nh, left:left + nw] = picture[self.rows][:, self.cols]
        return canvas
