"""Seeds of the be_options target (fuzz/seeds.py runs ``fuzz_seeds``): a key
byte (0 prefer_gpu, 1 model_key, 2 threads) and an option text."""

import pathlib

TEXTS = {
    "all_keys": b'{"prefer_gpu": true, "model_key": "b24_fp32", "threads": 6}',
    "quoted_true": b'{"prefer_gpu": "true"}',
    "unquoted_key": b'{prefer_gpu: true, threads: 3}',
    "empty_key": b'{"model_key": ""}',
    "open_key": b'{"model_key": "b1_int8',
    "big_threads": b'{"threads": 4294967299}',
    "huge_threads": b'{"threads": -99999999999999999999999}',
    "colons_tabs": b'{"threads" \t::\t 12abc}',
    "key_in_value": b'{"note": "threads", "threads": 2}',
    "truncated": b'{"threads"',
}


def fuzz_seeds(out: pathlib.Path) -> None:
    target = pathlib.Path(out) / "be_options"
    target.mkdir(parents=True, exist_ok=True)
    for i, (name, text) in enumerate(sorted(TEXTS.items())):
        (target / name).write_bytes(bytes([i % 3]) + text)
    (target / "own_key").write_bytes(bytes([0x35]) + b'"note"{"note": : x}')
