"""Development stand-in for the model package publisher that ships with the runtime resources.

"--check <installed model folder>": every compiled QNN context file of the model
("*_qairt_context.bin") must share its data with the entry at the same relative path in the model's
context archive ("qnn-compiled/<model id>" in the same data root). Exit status 0 when they all do,
1 with the first problem on standard error otherwise.

"--relink <installed model folder>": each context file that no longer shares its data with its
archive entry gets the archive entry replaced by a hard link to the installed file (the installed
copy is the one the application has just verified). Prints "relinked <path>" for each and, at the
end, "Reclaimed <n> GB in <k> files" (n in GiB, k the files whose separate copy was freed). Exit
status 0, or 1 with the problem on standard error.

Exit status 2 for a command line it does not know.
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


def archive_of(folder):
    """The model's context archive, or None when the folder is not a plain folder."""
    if not os.path.isdir(folder) or os.path.islink(folder):
        print(f"The installed model folder is missing: {folder}", file=sys.stderr)
        return None
    data_root = os.path.dirname(os.path.dirname(folder))
    return os.path.join(data_root, "qnn-compiled", os.path.basename(folder))


def check(folder):
    folder = os.path.abspath(folder)
    archive = archive_of(folder)
    if archive is None:
        return 1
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


def relink(folder):
    folder = os.path.abspath(folder)
    archive = archive_of(folder)
    if archive is None:
        return 1
    if os.path.islink(archive) or not os.path.isdir(archive):
        print(f"The context archive is missing or redirected: {archive}", file=sys.stderr)
        return 1
    freed_bytes = 0
    freed_files = 0
    for rel in context_files(folder):
        installed_path = os.path.join(folder, rel)
        archived_path = os.path.join(archive, rel)
        installed = os.lstat(installed_path)
        try:
            archived = os.lstat(archived_path)
        except FileNotFoundError:
            archived = None
        if archived is not None:
            if not stat.S_ISREG(archived.st_mode):
                print(f"The context archive entry is not a file: {rel}", file=sys.stderr)
                return 1
            if (installed.st_dev, installed.st_ino) == (archived.st_dev, archived.st_ino):
                continue
        os.makedirs(os.path.dirname(archived_path), exist_ok=True)
        temporary = archived_path + ".relink"
        if os.path.lexists(temporary):
            os.unlink(temporary)
        os.link(installed_path, temporary)
        os.replace(temporary, archived_path)
        if archived is not None and archived.st_nlink == 1:
            freed_bytes += archived.st_size
            freed_files += 1
        print(f"relinked {installed_path}")
    print(f"Reclaimed {freed_bytes / (1 << 30):.2f} GB in {freed_files} files")
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "--check":
        return check(argv[1])
    if len(argv) == 2 and argv[0] == "--relink":
        return relink(argv[1])
    print("usage: install-model-package.py --check|--relink <installed model folder>", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
