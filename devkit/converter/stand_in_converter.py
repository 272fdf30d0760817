"""Development stand-in for the LoRA converter scripts of the Torch/media runtime.

Installed under each family's script name ("convert-zimage-turbo-512-lora.py",
"convert-flux2-klein-9b-lora.py", "convert-krea2-lora.py"); the name it runs under picks the
family. It converts nothing: it checks the source's SHA-256, then writes the family's factor files
(the exact layout that "qor-lora-devkit layouts" printed into lora-factor-layouts.json beside it)
filled with finite FP16 values into <staging-root>/<lora-id>-<24 hex>/factors, one progress line
per factor, and one result line. Standard library only.

QOR_TEST_CONVERTER_MODE=<mode>[@<lora id>] makes it misbehave, for one LoRA id or for all:
  no-result   finish without a result line
  mismatch    report twice too few tensors
  non-finite  leave a NaN in the first factor file
  extra-file  leave one file more in the factor folder
  hang        report one factor, then never finish
"""

import argparse
import hashlib
import json
import os
import secrets
import struct
import sys
import time

FAMILIES = {
    "convert-zimage-turbo-512-lora.py": ("zimage-turbo-512", "zimage-turbo-512",
                                         "zimage-turbo-512-factor-input-rank16-v1", 16),
    "convert-flux2-klein-9b-lora.py": ("flux2-klein-9b", "flux2-klein-9b",
                                       "flux2-klein-9b-factor-input-rank16-v1", 16),
    "convert-krea2-lora.py": ("krea2", "krea2-realism", "krea2-factor-input-rank32-v1", 32),
}
MODES = {"no-result", "mismatch", "non-finite", "extra-file", "hang"}
LAYOUTS = "lora-factor-layouts.json"
PROGRESS = "QOR_LORA_CONVERSION_PROGRESS="
RESULT = "QOR_LORA_CONVERSION_RESULT="
FACTOR_PREFIX = "payload/factors/"
NAN = 0x7E00


def failed(message, code=1):
    print(message, file=sys.stderr)
    sys.exit(code)


def sha256_of(path):
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as source:
        while True:
            chunk = source.read(1 << 20)
            if not chunk:
                return digest.hexdigest(), size
            digest.update(chunk)
            size += len(chunk)


def active_mode(lora_id):
    """The mode of QOR_TEST_CONVERTER_MODE when it applies to this LoRA id, else None."""
    text = os.environ.get("QOR_TEST_CONVERTER_MODE", "")
    if not text:
        return None
    mode, _, target = text.partition("@")
    if mode not in MODES:
        failed("unknown QOR_TEST_CONVERTER_MODE: " + text, 2)
    return mode if not target or target == lora_id else None


def write_factor(folder, tensor, value, first_value=None):
    name = tensor["path"]
    if not name.startswith(FACTOR_PREFIX) or "/" in name[len(FACTOR_PREFIX):]:
        failed("unexpected factor path in the layouts: " + name, 2)
    rows, columns = tensor["shape"]
    data = bytearray(struct.pack("<H", value) * (rows * columns))
    if first_value is not None:
        data[0:2] = struct.pack("<H", first_value)
    with open(os.path.join(folder, name[len(FACTOR_PREFIX):]), "xb") as out:
        out.write(data)


def emit(prefix, record):
    print(prefix + json.dumps(record, separators=(",", ":")), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--expected-sha256", required=True)
    parser.add_argument("--lora-id", required=True)
    parser.add_argument("--staging-root", required=True)
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    script = os.path.basename(__file__)
    if script not in FAMILIES:
        failed("the stand-in converter runs under a family's script name, not " + script, 2)
    family, model_family, contract_id, rank_class = FAMILIES[script]
    mode = active_mode(args.lora_id)

    digest, size = sha256_of(args.source)
    if digest != args.expected_sha256:
        failed("the source does not have the expected SHA-256")
    with open(os.path.join(here, LAYOUTS), encoding="utf-8") as layouts:
        factors = json.load(layouts)[family]

    work = os.path.join(args.staging_root, "%s-%s" % (args.lora_id, secrets.token_hex(12)))
    os.mkdir(work, 0o700)
    factor_root = os.path.join(work, "factors")
    os.mkdir(factor_root, 0o700)
    total = len(factors)
    for index, factor in enumerate(factors):
        value = 0x2C00 + index % 512  # finite: the exponent bits are never all set
        poisoned = NAN if mode == "non-finite" and index == 0 else None
        write_factor(factor_root, factor["a"], value, poisoned)
        write_factor(factor_root, factor["b"], value)
        emit(PROGRESS, {"schemaVersion": 1, "stage": "convert-factors", "completed": index + 1, "total": total})
        if mode == "hang":
            while True:
                time.sleep(3600)
    if mode == "extra-file":
        with open(os.path.join(factor_root, "extra.fp16"), "xb") as extra:
            extra.write(b"\0\0")
    if mode == "no-result":
        return
    tensors = total if mode == "mismatch" else 2 * total
    emit(RESULT, {"schemaVersion": 1, "status": "converted", "modelFamily": model_family, "contractId": contract_id,
                  "rankClass": rank_class, "sourceSha256": digest, "sourceBytes": size, "factorCount": total,
                  "tensorCount": tensors, "qualification": "verified", "factorRoot": factor_root,
                  "factors": factors})


if __name__ == "__main__":
    main()
