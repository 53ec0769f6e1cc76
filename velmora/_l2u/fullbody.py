"""Full-body pose of the unified engine.

`pose_T` takes an identity's source keypoints and a block of head-driven
keypoints and returns the block's pose. This version keeps the face keypoints
as the pose: it checks both arguments and hands back a float32 copy.
"""

import numpy as np


def pose_T(x_s, kp):
    x_s = np.asarray(x_s)
    kp = np.asarray(kp)
    if x_s.size != 63:
        raise ValueError(f"pose_T: source keypoints must hold 21 x 3 values, got shape {x_s.shape}")
    if kp.ndim != 3 or kp.shape[1:] != (21, 3):
        raise ValueError(f"pose_T: keypoints must have shape (T, 21, 3), got {kp.shape}")
    return np.array(kp, dtype=np.float32)
