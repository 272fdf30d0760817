"""The stand-in LoRA converters as the development build installs them (build/src/share/qorvane/runtime:
python-arm64-torch/python.exe and scripts/), run the way the application runs them, against the
factor layouts the built qor-lora-devkit prints and sources it writes.
"""

import hashlib
import json
import os
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

BUILD = Path(os.environ.get("QOR_BINARY_DIR", "build")).resolve()
RUNTIME = BUILD / "src" / "share" / "qorvane" / "runtime"
DEVKIT = BUILD / "devkit" / "lora" / "qor-lora-devkit"
PYTHON = RUNTIME / "python-arm64-torch" / "python.exe"
SCRIPTS = {"zimage-turbo-512": "convert-zimage-turbo-512-lora.py", "flux2-klein-9b": "convert-flux2-klein-9b-lora.py",
           "krea2": "convert-krea2-lora.py"}
PROGRESS = "QOR_LORA_CONVERSION_PROGRESS="
RESULT = "QOR_LORA_CONVERSION_RESULT="
# Each byte becomes 1 when, as the high byte of an FP16 value, its exponent bits are all set.
NON_FINITE_HIGH = bytes(1 if b & 0x7C == 0x7C else 0 for b in range(256))


def layouts():
    run = subprocess.run([str(DEVKIT), "layouts"], capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


def finite(data):
    return len(data) % 2 == 0 and 1 not in data[1::2].translate(NON_FINITE_HIGH)


class StandInConverters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.layouts = layouts()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)
        self.staging = self.dir / "staging"
        self.staging.mkdir()

    def tearDown(self):
        self.tmp.cleanup()

    def source(self, family):
        path = self.dir / (family + ".safetensors")
        if not path.exists():
            subprocess.run([str(DEVKIT), "source", family, str(path)], check=True)
        digest = hashlib.sha256()
        with open(path, "rb") as source:
            for chunk in iter(lambda: source.read(1 << 20), b""):
                digest.update(chunk)
        return path, digest.hexdigest()

    def start(self, family, mode=None, digest=None):
        path, sha = self.source(family)
        env = {"PATH": "/usr/bin:/bin"}
        if mode:
            env["QOR_TEST_CONVERTER_MODE"] = mode
        script = RUNTIME / "scripts" / SCRIPTS[family]
        return subprocess.Popen([str(PYTHON), "-B", str(script), "--source", str(path), "--expected-sha256",
                                 digest or sha, "--lora-id", "ember", "--staging-root", str(self.staging)],
                                cwd=script.parent, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True), path, sha

    def convert(self, family, mode=None, digest=None):
        process, path, sha = self.start(family, mode, digest)
        out, err = process.communicate(timeout=300)
        return process.returncode, out.splitlines(), err, path, sha

    def result_of(self, lines):
        results = [json.loads(line[len(RESULT):]) for line in lines if line.startswith(RESULT)]
        self.assertLessEqual(len(results), 1)
        return results[0] if results else None

    def assert_written_as_laid_out(self, family, lines, path, sha):
        records = self.layouts[family]
        progress = [json.loads(line[len(PROGRESS):]) for line in lines if line.startswith(PROGRESS)]
        self.assertEqual(progress, [{"schemaVersion": 1, "stage": "convert-factors", "completed": i + 1,
                                     "total": len(records)} for i in range(len(records))])
        result = self.result_of(lines)
        self.assertEqual(result["factors"], records)
        self.assertEqual((result["sourceSha256"], result["sourceBytes"]), (sha, path.stat().st_size))
        self.assertEqual((result["factorCount"], result["tensorCount"]), (len(records), 2 * len(records)))
        root = Path(result["factorRoot"])
        self.assertEqual(root.name, "factors")
        self.assertEqual(root.parent.parent, self.staging)
        self.assertRegex(root.parent.name, r"^ember-[0-9a-f]{24}$")
        expected = {}
        for record in records:
            for side in ("a", "b"):
                rows, columns = record[side]["shape"]
                expected[record[side]["path"][len("payload/factors/"):]] = 2 * rows * columns
        self.assertEqual({p.name: p.stat().st_size for p in root.iterdir()}, expected)
        self.assertTrue(all(finite(p.read_bytes()) for p in root.iterdir()))
        return result

    def test_zimage_and_flux2_write_what_layouts_prints(self):
        for family, model_family, contract in [
                ("zimage-turbo-512", "zimage-turbo-512", "zimage-turbo-512-factor-input-rank16-v1"),
                ("flux2-klein-9b", "flux2-klein-9b", "flux2-klein-9b-factor-input-rank16-v1")]:
            with self.subTest(family=family):
                code, lines, err, path, sha = self.convert(family)
                self.assertEqual(code, 0, err)
                result = self.assert_written_as_laid_out(family, lines, path, sha)
                self.assertEqual((result["modelFamily"], result["contractId"], result["rankClass"]),
                                 (model_family, contract, 16))

    def test_a_mode_named_for_another_lora_id_does_nothing(self):
        code, lines, err, path, sha = self.convert("flux2-klein-9b", mode="non-finite@bad-ink")
        self.assertEqual(code, 0, err)
        self.assert_written_as_laid_out("flux2-klein-9b", lines, path, sha)

    def test_modes_for_this_lora_id_misbehave_as_named(self):
        code, lines, _, _, _ = self.convert("flux2-klein-9b", mode="non-finite@ember")
        root = Path(self.result_of(lines)["factorRoot"])
        self.assertFalse(finite((root / "0000-a.fp16").read_bytes()))
        self.assertEqual(sum(not finite(p.read_bytes()) for p in root.iterdir()), 1)

        code, lines, _, _, _ = self.convert("flux2-klein-9b", mode="extra-file")
        root = Path(self.result_of(lines)["factorRoot"])
        self.assertEqual(len(list(root.iterdir())), 2 * 144 + 1)

        code, lines, _, _, _ = self.convert("flux2-klein-9b", mode="no-result")
        self.assertEqual((code, self.result_of(lines)), (0, None))

        code, lines, _, _, _ = self.convert("flux2-klein-9b", mode="mismatch")
        self.assertEqual(self.result_of(lines)["tensorCount"], 144)

        code, _, err, _, _ = self.convert("flux2-klein-9b", mode="sideways")
        self.assertEqual(code, 2)
        self.assertIn("unknown QOR_TEST_CONVERTER_MODE", err)

    def test_hang_reports_one_factor_and_never_finishes(self):
        process, _, _ = self.start("zimage-turbo-512", mode="hang@ember")
        try:
            self.assertTrue(process.stdout.readline().startswith(PROGRESS))
            with self.assertRaises(subprocess.TimeoutExpired):
                process.wait(timeout=2)
        finally:
            process.send_signal(signal.SIGKILL)
            process.communicate()

    def test_a_source_of_another_digest_is_refused_before_anything_is_written(self):
        code, lines, err, _, _ = self.convert("zimage-turbo-512", digest="0" * 64)
        self.assertEqual((code, lines), (1, []))
        self.assertIn("expected SHA-256", err)
        self.assertEqual(list(self.staging.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
