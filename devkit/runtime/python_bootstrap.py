"""Start of a development runtime's interpreter.

The runtime's launcher runs the build machine's Python isolated and without byte code on this
file, followed by the arguments the launcher was given. Isolation keeps the machine's own settings
out, as the packaged interpreters do, but it also keeps the runtime's stub modules off the import
path; so this bootstrap puts the stub folder first on the path, presents the interpreter version
and machine the runtime declares (when it declares them), and then does what the arguments ask
for: a command, a module, a script or the version. Stdlib only; nothing is written, byte code
included, so a deployed runtime stays exactly as it was published.
"""

import builtins
import collections
import json
import os
import platform
import runpy
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, "Lib", "site-packages")
PRESENTATION = os.path.join(HERE, "devkit-python.json")

# Interpreter options that take no value, and those that take one (their value is ignored).
FLAGS = set("BEIOPSbdiqsuvx")
VALUED = set("WX")

VersionInfo = collections.namedtuple("version_info", "major minor micro releaselevel serial")


class Usage(Exception):
    pass


def parse(argv):
    """Splits the arguments as the interpreter does: options, then what to run and its arguments."""
    options = set()
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in ("-V", "--version"):
            return options, ("version", None), []
        if arg == "--":
            i += 1
            break
        if not arg.startswith("-") or arg == "-":
            break
        j = 1
        while j < len(arg):
            ch = arg[j]
            if ch in ("c", "m"):
                value = arg[j + 1:]
                if not value:
                    i += 1
                    if i >= len(argv):
                        raise Usage("Argument expected for the -%s option" % ch)
                    value = argv[i]
                return options, ("command" if ch == "c" else "module", value), argv[i + 1:]
            if ch == "V":
                return options, ("version", None), []
            if ch in VALUED:
                if j + 1 == len(arg):
                    i += 1
                    if i >= len(argv):
                        raise Usage("Argument expected for the -%s option" % ch)
                break
            if ch not in FLAGS:
                raise Usage("Unknown option: -%s" % ch)
            options.add(ch)
            j += 1
        i += 1
    if i >= len(argv) or argv[i] == "-":
        raise Usage("this development interpreter runs a command, a module or a script, not standard input")
    return options, ("script", argv[i]), argv[i + 1:]


def present(python, machine):
    """Shows the declared interpreter version and machine to the code that runs next."""
    if python:
        major, minor, micro = (int(part) for part in python.split("."))
        sys.version_info = VersionInfo(major, minor, micro, "final", 0)
    if machine:
        platform.machine = lambda: machine


def main(argv):
    try:
        options, (kind, target), rest = parse(argv)
    except Usage as error:
        print("python: %s" % error, file=sys.stderr)
        return 2
    presented = {}
    if os.path.exists(PRESENTATION):
        with open(PRESENTATION, encoding="utf-8") as handle:
            presented = json.load(handle)
    version = presented.get("python") or "%d.%d.%d" % sys.version_info[:3]
    if kind == "version":
        print("Python " + version)
        return 0

    isolated = bool(options & {"I", "P"})
    ignore_environment = bool(options & {"I", "E"})
    if "u" in options or (not ignore_environment and os.environ.get("PYTHONUNBUFFERED")):
        sys.stdout.reconfigure(write_through=True)
        sys.stderr.reconfigure(write_through=True)
    sys.dont_write_bytecode = True

    # The isolated outer interpreter put neither the script's folder nor the working folder on
    # the path; the stubs come first, then what the caller's options would have added.
    sys.path.insert(0, STUBS)
    if not isolated:
        sys.path.insert(1, os.path.dirname(os.path.abspath(target)) if kind == "script" else "")
    present(presented.get("python"), presented.get("machine"))

    if kind == "script":
        sys.argv = [target] + rest
        runpy.run_path(target, run_name="__main__")
    elif kind == "module":
        sys.argv = [target] + rest
        runpy.run_module(target, run_name="__main__", alter_sys=True)
    else:
        sys.argv = ["-c"] + rest
        main_module = types.ModuleType("__main__")
        main_module.__builtins__ = builtins
        sys.modules["__main__"] = main_module
        exec(compile(target, "<string>", "exec"), main_module.__dict__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
