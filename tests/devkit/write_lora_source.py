"""Writes a converter family's LoRA as a .safetensors file the way a training tool would, with
Python's own JSON writer, as a second opinion on the files qor-lora-devkit writes.

    python3 write_lora_source.py FAMILY OUT

FAMILY is zimage-turbo-512, flux2-klein-9b or krea2. The tensor data is zeros, made by extending
the file, so nothing of it is written to disk.
"""

import json
import struct
import sys


def zimage_targets():
    wide = {"feed_forward.w1": ((16, 3840), (10240, 16)),
            "feed_forward.w2": ((16, 10240), (3840, 16)),
            "feed_forward.w3": ((16, 3840), (10240, 16))}
    for layer in range(30):
        for part in ("attention.to_q", "attention.to_k", "attention.to_v", "attention.to_out.0",
                     "feed_forward.w1", "feed_forward.w2", "feed_forward.w3"):
            a, b = wide.get(part, ((16, 3840), (3840, 16)))
            yield f"layers.{layer}.{part}", a, b


def flux2_targets():
    for block in range(8):
        for part in ("attn.to_q", "attn.to_k", "attn.to_v", "attn.add_q_proj", "attn.add_k_proj",
                     "attn.add_v_proj", "attn.to_add_out", "attn.to_out.0"):
            yield f"transformer_blocks.{block}.{part}", (16, 4096), (4096, 16)
        for ff in ("ff", "ff_context"):
            yield f"transformer_blocks.{block}.{ff}.linear_in", (16, 4096), (24576, 16)
            yield f"transformer_blocks.{block}.{ff}.linear_out", (16, 12288), (4096, 16)
    for block in range(24):
        yield f"single_transformer_blocks.{block}.attn.to_qkv_mlp_proj", (16, 4096), (36864, 16)
        yield f"single_transformer_blocks.{block}.attn.to_out", (16, 16384), (4096, 16)


def krea2_targets():
    def eight(prefix, width, kv, hidden):
        for p in ("wq", "wk", "wv", "gate", "wo"):
            yield f"{prefix}.attn.{p}", (32, width), ((kv if p in ("wk", "wv") else width), 32)
        yield f"{prefix}.mlp.gate", (32, width), (hidden, 32)
        yield f"{prefix}.mlp.up", (32, width), (hidden, 32)
        yield f"{prefix}.mlp.down", (32, hidden), (width, 32)

    for block in range(28):
        yield from eight(f"diffusion_model.blocks.{block}", 6144, 1536, 16384)
    for group in ("layerwise_blocks", "refiner_blocks"):
        for sub in range(2):
            yield from eight(f"diffusion_model.txtfusion.{group}.{sub}", 2560, 2560, 6912)


FAMILIES = {
    "zimage-turbo-512": (zimage_targets, "diffusion_model.", "Z-Image/lora"),
    "flux2-klein-9b": (flux2_targets, "transformer.", "Flux.2/lora"),
    "krea2": (krea2_targets, "", None),
}


def main():
    family, out = sys.argv[1], sys.argv[2]
    targets, prefix, architecture = FAMILIES[family]
    header = {}
    if architecture:
        header["__metadata__"] = {"modelspec.architecture": architecture, "format": "pt"}
    offset = 0

    def tensor(name, shape):
        nonlocal offset
        size = 2
        for d in shape:
            size *= d
        header[name] = {"dtype": "BF16", "shape": list(shape), "data_offsets": [offset, offset + size]}
        offset += size

    for name, a, b in targets():
        # Up before down, alpha first: the order of a header is not the order of its names.
        if architecture:
            tensor(f"{prefix}{name}.alpha", ())
        tensor(f"{prefix}{name}.lora_up.weight", b)
        tensor(f"{prefix}{name}.lora_down.weight", a)
    text = json.dumps(header, separators=(",", ":")).encode()
    # Padded to eight bytes with spaces, as many writers do.
    text += b" " * (-len(text) % 8)
    with open(out, "xb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        f.truncate(8 + len(text) + offset)


if __name__ == "__main__":
    main()
