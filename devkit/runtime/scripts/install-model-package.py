"""Development stand-in for the model package publisher that ships with the runtime resources.

Only "--check <installed model folder>" is answered: every compiled QNN context file of the model
("*_qairt_context.bin") must share its data with the entry at the same relative path in the model's
context archive ("qnn-compiled/<model id>" in the same data root). Exit status 0 when they all do,
1 with the first problem on standard error otherwise, 2 for a command line it does not know.
"""

import os
import stat
import sys

SUFFIX = "_qairt_context.bin"


def context_files(folder):
    for current, dirs, files in os.walk(folder, followlinks=False):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SUFFIX):
                yield os.path.relpath(os.path.join(current, name), folder)


def check(folder):
    folder = os.path.abspath(folder)
    if not os.path.isdir(folder) or os.path.islink(folder):
        print(f"The installed model folder is missing: {folder}", file=sys.stderr)
        return 1
    data_root = os.path.dirname(os.path.dirname(folder))
    archive = os.path.join(data_root, "qnn-compiled", os.path.basename(folder))
    for rel in context_files(folder):
        installed = os.lstat(os.path.join(folder, rel))
        try:
            archived = os.lstat(os.path.join(archive, rel))
        except OSError:
            print(f"The context archive entry is missing: {rel}", file=sys.stderr)
            return 1
        if not stat.S_ISREG(archived.st_mode) or (installed.st_dev, installed.st_ino) != (archived.st_dev, archived.st_ino):
            print(f"The context file is not hard-linked to its archive entry: {rel}", file=sys.stderr)
            return 1
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "--check":
        return check(argv[1])
    print("usage: install-model-package.py --check <installed model folder>", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
