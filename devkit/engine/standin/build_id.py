"""The engine's build id. The desktop program takes the SHA-256 of app.py as the id of the engine
it starts, and reuses a running engine that reports the same one; so that the id covers every
module app.py imports, the build writes the digest of each module of this package into the copy
of app.py it lays out (its line "PINNED_MODULES = None"). Such a copy refuses to start beside
modules other than those it names. Run from the source tree, app.py still holds the placeholder
and reports the id its built copy would have.

As a program it lays out the engine: build_id.py SOURCE OUT copies every Python file of the
engine folder SOURCE into OUT, app.py pinned, removes the Python files there that SOURCE no longer
has, and leaves unchanged files untouched.
"""

import hashlib
import os
import sys

PLACEHOLDER = b"PINNED_MODULES = None"
PACKAGE = "standin"


def python_files(folder):
    """The Python files below folder, by their paths relative to it ("/" between folders)."""
    found = []
    for parent, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                found.append(os.path.relpath(os.path.join(parent, name), folder).replace(os.sep, "/"))
    return sorted(found)


def sha256_of(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def module_digests(engine_folder):
    """{path below engine_folder: SHA-256} of every module of the package."""
    package = os.path.join(engine_folder, PACKAGE)
    return {f"{PACKAGE}/{path}": sha256_of(os.path.join(package, path)) for path in python_files(package)}


def pinned_app(app_bytes, digests):
    """app.py's bytes with the digests in place of its placeholder line."""
    lines = app_bytes.split(b"\n")
    if lines.count(PLACEHOLDER) != 1:
        raise ValueError("app.py must hold the line PINNED_MODULES = None exactly once")
    pinned = "PINNED_MODULES = {" + ", ".join(f'"{path}": "{digest}"' for path, digest in sorted(digests.items())) + "}"
    return b"\n".join(pinned.encode() if line == PLACEHOLDER else line for line in lines)


def engine_build_id(app_path, pinned):
    """The id of the engine app_path starts, whose PINNED_MODULES is pinned; exits when a module
    beside it is not one that app.py names."""
    folder = os.path.dirname(app_path)
    digests = module_digests(folder)
    with open(app_path, "rb") as handle:
        app_bytes = handle.read()
    if pinned is None:
        return hashlib.sha256(pinned_app(app_bytes, digests)).hexdigest()
    changed = sorted({path for path, _ in set(digests.items()) ^ set(pinned.items())})
    if changed:
        raise SystemExit("stand-in engine: " + ", ".join(changed) +
                         " differ from the modules this app.py was built with; build it again")
    return hashlib.sha256(app_bytes).hexdigest()


def write_if_changed(path, data):
    try:
        with open(path, "rb") as handle:
            if handle.read() == data:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    partial = path + ".partial"
    with open(partial, "wb") as handle:
        handle.write(data)
    os.replace(partial, path)


def lay_out(source, out):
    """Copies the engine of source into out, app.py pinned."""
    wanted = python_files(source)
    if "app.py" not in wanted:
        raise SystemExit(f"{source} holds no app.py")
    for path in wanted:
        with open(os.path.join(source, path), "rb") as handle:
            data = handle.read()
        if path == "app.py":
            data = pinned_app(data, module_digests(source))
        write_if_changed(os.path.join(out, path), data)
    if os.path.isdir(out):
        for path in set(python_files(out)) - set(wanted):
            os.remove(os.path.join(out, path))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: build_id.py SOURCE OUT")
    lay_out(sys.argv[1], sys.argv[2])
