"""Tests of the development runtime content a build makes (build/devkit/runtime-content), checked
with the system's own tools (sha256sum, openssl, unzip, find, mount) and the built runtime manager.

The image test mounts the runtime volume read-only in a mount namespace of its own, so nothing is
left mounted on the machine; it needs root and says so when it skips.
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD = Path(os.environ.get("QOR_BINARY_DIR", "build")).resolve()
SOURCE = Path(os.environ.get("QOR_SOURCE_DIR", Path(__file__).resolve().parents[2]))
CMAKE = os.environ.get("QOR_CMAKE", "cmake")
CONTENT = BUILD / "devkit" / "runtime-content"
KEYS = BUILD / "devkit" / "keys"
MANAGER = BUILD / "src" / "manager" / "qorruntime-manager"
BUNDLED_SET = [
    ("qor-service-windows-arm64", "1.0.0"),
    ("qor-qnn247-windows-arm64", "1.0.0"),
    ("qor-qnn248-windows-arm64", "1.0.1"),
    ("qor-qnn249-windows-arm64", "1.0.4"),
    ("qor-torch-media-windows-arm64", "1.0.5"),
    ("qor-mediafoundation-windows-arm64", "1.0.0"),
]
BASELINE = CONTENT / "qor-windows-arm64-baseline-10.qorbaseline"
# The host target the runtime broker puts into every request.
BROKER_TARGET = {"os": "windows", "cpu": "arm64", "accelerators": ["qualcomm-qnn", "windows-mediafoundation", "cpu"],
                 "deviceFamily": "snapdragon-x2", "pythonAbis": ["cp312-win_arm64", "cp314-win_arm64", "native-win_arm64"]}
# The DER of an Ed25519 SubjectPublicKeyInfo up to the 32 key bytes.
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def run(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    return subprocess.run([str(a) for a in args], **kwargs)


def sha256sum(path):
    """The digest as sha256sum prints it."""
    return run("sha256sum", path, check=True, text=True).stdout.split()[0]


def unzip_entry(archive, name):
    return run("unzip", "-p", archive, name, check=True).stdout


def armored_payload(text, label):
    lines = text.split("\n")
    assert lines[0] == label and lines[2:] == [""], text
    return base64.b64decode(lines[1], validate=True)


def manager_request(store_root, action):
    key = (CONTENT / "publisher.pub").read_text()
    return json.dumps({"format": "qorruntime-manager-request", "formatVersion": 1,
                       "context": {"storeRoot": str(store_root), "trustedPublishers": [key], "target": BROKER_TARGET},
                       "action": action}, sort_keys=True, separators=(",", ":"))


def run_manager(store_root, action, tmp):
    """The built manager's lines, parsed, and its exit status."""
    done = run(MANAGER, input=manager_request(store_root, action).encode(), env=dict(os.environ, TMPDIR=str(tmp)))
    return [json.loads(line) for line in done.stdout.decode().splitlines()], done.returncode


def bundled_set():
    return json.loads((CONTENT / "bundled-runtime-set.json").read_text())


def release():
    return json.loads((CONTENT / "runtime-volume-release.json").read_text())


def volume_folder():
    return CONTENT / "runtime-volumes" / release()["volumeId"]


class Documents(unittest.TestCase):
    def test_the_bundled_runtime_set_is_1350_bytes_and_pins_the_baseline_and_each_signed_manifest(self):
        data = (CONTENT / "bundled-runtime-set.json").read_bytes()
        self.assertEqual(len(data), 1350)
        document = json.loads(data)
        self.assertEqual(list(document), ["format", "formatVersion", "file", "archiveSha256", "packages"])
        self.assertEqual(document["file"], BASELINE.name)
        self.assertEqual(document["archiveSha256"], sha256sum(BASELINE))
        self.assertEqual([(p["runtimeId"], p["runtimeVersion"]) for p in document["packages"]], BUNDLED_SET)
        for package in document["packages"]:
            archive = CONTENT / "packages" / f"{package['runtimeId']}-{package['runtimeVersion']}.qorruntime"
            manifest = unzip_entry(archive, "qorruntime/manifest.json")
            self.assertEqual(package["manifestSha256"], hashlib.sha256(manifest).hexdigest(), archive.name)

    def test_every_signature_verifies_with_openssl_against_publisher_pub(self):
        key = armored_payload((CONTENT / "publisher.pub").read_text(), "QORRUNTIME-ED25519-PUBLIC-V1")
        self.assertEqual(len(key), 32)
        signed = []  # (what, message bytes, armored signature)
        for archive in sorted((CONTENT / "packages").glob("*.qorruntime")):
            self.assertEqual(unzip_entry(archive, "qorruntime/publisher.pub"), (CONTENT / "publisher.pub").read_bytes())
            signed.append((archive.name, unzip_entry(archive, "qorruntime/manifest.json"),
                           unzip_entry(archive, "qorruntime/manifest.sig")))
        for package in bundled_set()["packages"]:
            receipt = f"receipts/{package['manifestSha256']}/"
            signed.append((BASELINE.name + ":" + receipt, unzip_entry(BASELINE, receipt + "manifest.json"),
                           unzip_entry(BASELINE, receipt + "manifest.sig")))
        folder = volume_folder()
        signed.append(("volume manifest", (folder / "qor-system-runtime.volume.json").read_bytes(),
                       (folder / "qor-system-runtime.volume.sig").read_bytes()))
        self.assertEqual(len(signed), 13)
        with tempfile.TemporaryDirectory() as tmp:
            der = Path(tmp, "publisher.der")
            der.write_bytes(SPKI_PREFIX + key)
            for what, message, armored in signed:
                signature = armored_payload(armored.decode(), "QORRUNTIME-ED25519-SIGNATURE-V1")
                Path(tmp, "message").write_bytes(message)
                Path(tmp, "signature").write_bytes(signature)
                verify = ("openssl", "pkeyutl", "-verify", "-pubin", "-inkey", der, "-keyform", "DER", "-rawin",
                          "-in", Path(tmp, "message"), "-sigfile", Path(tmp, "signature"))
                done = run(*verify, text=True)
                self.assertEqual(done.returncode, 0, f"{what}: {done.stdout}{done.stderr}")
                # And the check is real: one changed byte fails it.
                Path(tmp, "message").write_bytes(message + b" ")
                self.assertNotEqual(run(*verify).returncode, 0, what)

    def test_the_release_pins_the_sizes_and_digests_of_the_three_volume_files(self):
        document = release()
        self.assertEqual(document["baselineSha256"], bundled_set()["archiveSha256"])
        folder = volume_folder()
        names = [f["name"] for f in document["files"]]
        self.assertEqual(names, ["qor-system-runtime.vhdx", "qor-system-runtime.volume.json", "qor-system-runtime.volume.sig"])
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))
        for entry in document["files"]:
            path = folder / entry["name"]
            self.assertEqual(entry["bytes"], path.stat().st_size, entry["name"])
            self.assertEqual(entry["sha256"], sha256sum(path), entry["name"])
        image = document["files"][0]
        self.assertEqual(document["volumeId"], "qor-system-runtime-" + image["sha256"][:16])
        self.assertTrue(1048576 <= image["bytes"] <= 4294967296)

    def test_the_volume_manifest_states_the_image_baseline_and_packages(self):
        manifest = json.loads((volume_folder() / "qor-system-runtime.volume.json").read_text())
        image = release()["files"][0]
        key = armored_payload((CONTENT / "publisher.pub").read_text(), "QORRUNTIME-ED25519-PUBLIC-V1")
        self.assertEqual(manifest["volumeId"], release()["volumeId"])
        self.assertEqual(manifest["publisherKeyId"], hashlib.sha256(key).hexdigest())
        self.assertEqual(manifest["baseline"], {"file": BASELINE.name, "sha256": sha256sum(BASELINE)})
        self.assertEqual(manifest["image"], {"file": "qor-system-runtime.vhdx", "sha256": image["sha256"],
                                             "bytes": image["bytes"], "filesystem": "ntfs",
                                             "mountPolicy": "read-only-no-drive-letter"})
        self.assertGreaterEqual(manifest["inventory"]["fileCount"], 1000)
        self.assertEqual(manifest["packages"], bundled_set()["packages"])


class DevelopmentKey(unittest.TestCase):
    def test_the_key_is_private_to_the_build_folder_and_nowhere_in_git(self):
        pem = KEYS / "runtime-publisher-ed25519.pem"
        self.assertEqual(KEYS.stat().st_mode & 0o777, 0o700)
        self.assertEqual(pem.stat().st_mode & 0o777, 0o600)
        # OpenSSL reads the private key, and its public half is the published one.
        public_der = run("openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", check=True).stdout
        published = armored_payload((CONTENT / "publisher.pub").read_text(), "QORRUNTIME-ED25519-PUBLIC-V1")
        self.assertEqual(public_der, SPKI_PREFIX + published)
        if not (SOURCE / ".git").exists():
            self.skipTest("the source tree is not a git checkout")
        secret = pem.read_text().splitlines()[1]
        for text in (secret, base64.b64encode(published).decode()):
            tracked = run("git", "-C", SOURCE, "grep", "-F", "-e", text, text=True)
            self.assertEqual(tracked.returncode, 1, tracked.stdout + tracked.stderr)
            history = run("git", "-C", SOURCE, "log", "--all", "--oneline", "-S", text, check=True, text=True)
            self.assertEqual(history.stdout, "")


class BaselineInstall(unittest.TestCase):
    def test_the_built_manager_installs_and_activates_the_baseline_into_an_empty_store(self):
        with tempfile.TemporaryDirectory() as tmp:
            lines, status = run_manager(Path(tmp, "store"), {
                "type": "installBaselineBundle", "baselinePath": str(BASELINE),
                "expectedBaselineSha256": sha256sum(BASELINE),
                "activationOrder": [p["manifestSha256"] for p in bundled_set()["packages"]]}, tmp)
            self.assertEqual(status, 0, lines[-1])
            health = [line["message"] for line in lines if line.get("phase") == "health"]
            self.assertEqual([h.split(":")[0] for h in health], [f"Health Check {i} of 6" for i in range(1, 7)])
            result = lines[-1]["result"]
            self.assertEqual((result["activationDisposition"], result["generation"]), ("activated", 1))
            service = next(r for r in result["inventory"]["runtimes"] if r["runtimeId"] == "qor-service-windows-arm64")
            deployment = Path(service["deploymentPath"])
            python = deployment / "payload" / "python" / "python.exe"
            version = run(python, "-B", "--version", text=True)
            self.assertEqual(version.returncode, 0, version.stderr)
            self.assertRegex(version.stdout, r"^Python 3\.\d+\.\d+\n$")
            engine = SOURCE / "devkit" / "engine"
            deployed = deployment / "payload" / "target" / "qorvane"
            sources = sorted(path.relative_to(engine) for path in engine.rglob("*.py"))
            self.assertIn(Path("app.py"), sources)
            self.assertEqual(sorted(path.relative_to(deployed) for path in deployed.rglob("*") if path.is_file()),
                             sources)
            for path in sources:
                self.assertEqual((deployed / path).read_bytes(), (engine / path).read_bytes(), path)


CANNOT_MOUNT = 77


def inspect_volume(image, mount_point):
    """Run inside a private mount namespace: mounts the image read-only and reports what it holds."""
    mounted = run("mount", "-o", "loop,ro", image, mount_point, text=True)
    if mounted.returncode != 0:
        print(mounted.stderr.strip(), file=sys.stderr)
        sys.exit(CANNOT_MOUNT)
    try:
        root = Path(mount_point)
        objects, deployed = set(), []
        for folder, _, names in os.walk(root / "r"):
            for name in names:
                st = os.lstat(os.path.join(folder, name))
                if folder.startswith(str(root / "r" / "runtime-store" / "objects")):
                    objects.add(st.st_ino)
                elif folder.startswith(str(root / "r" / "runtimes")) and "/payload" in folder:
                    # Payload files only: a deployment's receipt is its own.
                    deployed.append((os.path.join(folder, name), st.st_ino))
        with tempfile.TemporaryDirectory() as tmp:
            lines, status = run_manager(root / "r", {"type": "list"}, tmp)
        print(json.dumps({
            "readOnly": bool(os.statvfs(mount_point).f_flag & os.ST_RDONLY),
            "runtimesFolder": (root / "r" / "runtimes").is_dir(),
            "commits": sorted(os.listdir(root / "r" / "runtime-store" / "registry" / "commits")),
            "findFiles": run("find", mount_point, "-type", "f", check=True).stdout.count(b"\n"),
            "deployedFiles": len(deployed),
            "deployedWithoutObject": [path for path, inode in deployed if inode not in objects],
            "list": lines[-1], "listStatus": status,
        }))
    finally:
        run("umount", mount_point)


class RuntimeVolume(unittest.TestCase):
    def test_the_image_mounted_read_only_holds_the_activated_store(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: mounting the runtime volume image through a loop device")
        if shutil.which("unshare") is None:
            self.skipTest("needs unshare (util-linux) to mount in a private mount namespace")
        image = volume_folder() / "qor-system-runtime.vhdx"
        with tempfile.TemporaryDirectory() as mount_point:
            done = run("unshare", "--mount", "--propagation", "private", sys.executable, "-B", __file__,
                       "--inspect-volume", image, mount_point, text=True)
            if done.returncode == CANNOT_MOUNT:
                self.skipTest("this machine cannot loop-mount the image: " + done.stderr.strip())
            self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout)
        manifest = json.loads((volume_folder() / "qor-system-runtime.volume.json").read_text())
        self.assertTrue(report["readOnly"])
        self.assertTrue(report["runtimesFolder"])
        self.assertEqual(len(report["commits"]), 1, report["commits"])
        self.assertEqual(report["findFiles"], manifest["inventory"]["fileCount"])
        self.assertGreater(report["deployedFiles"], 6 * 150)
        self.assertEqual(report["deployedWithoutObject"], [])
        # The store's journal is the one a list with the broker's target reads: complete, the
        # six pinned runtimes active and supported in generation 1.
        self.assertEqual(report["listStatus"], 0, report["list"])
        catalog = report["list"]["result"]
        self.assertEqual((catalog["catalogComplete"], catalog["issues"], catalog["registryGeneration"]), (True, [], 1))
        listed = {(r["runtimeId"], r["runtimeVersion"], r["manifestSha256"]): (r["active"], r["supported"])
                  for r in catalog["runtimes"]}
        for package in bundled_set()["packages"]:
            key = (package["runtimeId"], package["runtimeVersion"], package["manifestSha256"])
            self.assertEqual(listed.get(key), (True, True), key)


class ReleaseConfigure(unittest.TestCase):
    def configure(self, build, *options):
        return run(CMAKE, "-S", SOURCE, "-B", build, "-G", "Ninja", "-DQOR_RUNTIME_CONTENT=release", "-DQOR_DESKTOP=OFF",
                   "-DQOR_TESTS=OFF", "-DQOR_BENCH=OFF", *options, text=True)

    def test_a_release_configure_without_its_files_fails_naming_the_publisher_key(self):
        with tempfile.TemporaryDirectory() as build:
            done = self.configure(build)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("QOR_RUNTIME_PUBLISHER_KEY", done.stderr)
            self.assertFalse(Path(build, "devkit").exists())

    def test_a_release_configure_never_trusts_its_build_folders_development_key(self):
        with tempfile.TemporaryDirectory() as build:
            development = Path(build, "devkit", "runtime-content")
            development.mkdir(parents=True)
            shutil.copy(CONTENT / "publisher.pub", development / "publisher.pub")
            done = self.configure(build, f"-DQOR_RUNTIME_PUBLISHER_KEY={CONTENT / 'publisher.pub'}",
                                  f"-DQOR_BUNDLED_RUNTIME_SET={CONTENT / 'bundled-runtime-set.json'}",
                                  f"-DQOR_RUNTIME_VOLUME_RELEASE={CONTENT / 'runtime-volume-release.json'}")
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("development key", done.stderr)

    def test_a_release_configure_compiles_in_the_named_files_byte_for_byte(self):
        with tempfile.TemporaryDirectory() as build, tempfile.TemporaryDirectory() as published:
            key = Path(published, "publisher.pub")
            # A published key written with CR LF line ends, as a Windows publisher may write it.
            key.write_bytes(b"QORRUNTIME-ED25519-PUBLIC-V1\r\n" + base64.b64encode(bytes(range(32))) + b"\r\n")
            done = self.configure(build, f"-DQOR_RUNTIME_PUBLISHER_KEY={key}",
                                  f"-DQOR_BUNDLED_RUNTIME_SET={CONTENT / 'bundled-runtime-set.json'}",
                                  f"-DQOR_RUNTIME_VOLUME_RELEASE={CONTENT / 'runtime-volume-release.json'}")
            self.assertEqual(done.returncode, 0, done.stderr)
            header = Path(build, "generated", "runtime_content", "runtime_content.hpp").read_text()
            self.assertIn("inline constexpr bool kDevelopment = false;", header)
            self.assertEqual(header_text(header, "PublisherKey"), key.read_bytes())
            self.assertEqual(header_text(header, "BundledRuntimeSet"), (CONTENT / "bundled-runtime-set.json").read_bytes())
            self.assertFalse(Path(build, "devkit").exists())


def header_text(header, name):
    """The bytes of one constant of the generated header (adjacent literals of \\x escapes)."""
    start = header.index(f"inline constexpr char k{name}Bytes[] =")
    body = header[start:header.index(";", start)]
    literals = [part for i, part in enumerate(body.split('"')) if i % 2 == 1]
    return bytes.fromhex("".join(literals).replace("\\x", ""))


if __name__ == "__main__" and sys.argv[1:2] == ["--inspect-volume"]:
    inspect_volume(*sys.argv[2:4])
elif __name__ == "__main__":
    unittest.main()
