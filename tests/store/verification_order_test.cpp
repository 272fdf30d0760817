// Which failure deployment verification reports when a deployment has one or two faults: the
// first in the order of the checks, whatever shortcuts the checks take to look at each file once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "store/deployment_files.hpp"
#include "store/deployment_verify.hpp"
#include "store_fixture.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::StoreBuilder;
using test::TempDir;

// One test case's files on disk, as the fault functions and shown() need them: the store, the
// deployment made in it, and the temporary folder that holds both. It carries paths only, so a
// fault changes the tree and never the Scene.
struct Scene {
  // Held by reference, so the StoreBuilder must outlive the Scene; the test declares it just
  // before in the same loop body.
  const StoreBuilder& store;
  fs::path deployment;
  // Also the place for things that must leave the store but stay on the same file system, such as
  // the moved python folder.
  fs::path tmp;

  // Finds an object by the content it was deployed with. The path is derived from the SHA-256 of
  // that content, so it still names the same file after a fault has changed the bytes, which is
  // how an altered object comes to disagree with its own name.
  fs::path object(std::string_view content, bool executable) const { return store.object_path(content, executable); }
};

// Rewrites a read-only file in place (the same inode, so every hard link sees it) and seals it.
void rewrite(const fs::path& path, std::string_view bytes) {
  // Objects are stored as 0444. Write permission is opened first so that the rewrite does not
  // depend on running as root.
  fs::permissions(path, fs::perms(0644));
  // Sealing the file again leaves the changed bytes as the only fault. If it stayed writable, the
  // "content object is writable" failure could be reported in place of the hash mismatch that the
  // table expects.
  test::write_bytes(path, bytes, fs::perms(0444));
}

// One way to damage a healthy deployment. The test applies each fault alone and also pairs it with
// the later ones in the list that have another target.
struct Fault {
  // Part of the key into expected(): a single fault is looked up by its name, and a pair by both
  // names joined with " + ". Renaming a fault therefore means renaming it in each row that
  // mentions it.
  const char* name;
  // A label that is only compared, not a path. The two "exe" faults show why it is needed:
  // append_bytes() takes the write bits away when it finishes, so growing the object after making
  // it writable would undo the first fault.
  const char* target;  // two faults on one target are not combined
  // Works on the disk through the Scene's paths. In a pair it runs on a tree that the earlier
  // fault may already have changed, so it must not count on more than its own target being intact.
  std::function<void(const Scene&)> apply;
};

// The fault list, whose order matters twice: a pair is applied in list order and its key names the
// faults in that order. Moving an entry turns "a.py copied + b.py removed" into a key that
// expected() does not have. A new entry needs a row for itself and one for each pairing with
// another target.
const std::vector<Fault>& faults() {
  // Built once and kept for the whole run, because the test stores pointers to the elements. The
  // altered contents differ from the originals in letter case only, so the length stays the same
  // ("licence text" and "licence TEXT" with their newlines are 13 bytes each) and the size check
  // passes; the hash is what gives them away. The "grown" fault covers the size check instead.
  static const std::vector<Fault> list = {
      {"stray file", "stray", [](const Scene& s) { test::write_bytes(s.deployment / "payload/lib/stray.txt", "x"); }},
      {"licence object altered", "licence",
       [](const Scene& s) { rewrite(s.object("licence text\n", false), "licence TEXT\n"); }},
      {"shared object altered", "shared",
       [](const Scene& s) { rewrite(s.object("print('same')\n", false), "print('SAME')\n"); }},
      {"a.py copied", "a.py",
       [](const Scene& s) {
         // Replaces the hard link with a separate file that has the same bytes and the same mode.
         // Content, size, permissions and file count all stay right, so only the identity of the
         // file can show the fault.
         fs::path at = s.deployment / "payload/lib/a.py";
         // The bytes have to be read before the name is removed, since they are what the new file
         // is made from.
         std::string bytes = test::read_file(at);
         // Removing the name first is what makes this a copy. Writing through the existing name
         // would reach the inode shared with the object and with b.py, and the link would remain.
         // The removal drops just this one name; the object keeps its bytes.
         fs::remove(at);
         test::write_bytes(at, bytes, fs::perms(0444));
       }},
      {"entry point object writable", "exe",
       [](const Scene& s) {
         // Adds one bit, taking the object from 0444 to 0644 with its bytes unchanged. The mode
         // belongs to the inode, so the deployed python.exe, a hard link to the object, becomes
         // writable with it.
         fs::permissions(s.object("#!/bin/sh\nexec python3 \"$@\"\n", true), fs::perms::owner_write,
                         fs::perm_options::add);
       }},
      {"link in payload", "odd",
       [](const Scene& s) { fs::create_symlink(s.deployment / "payload/LICENSE.txt", s.deployment / "payload/odd"); }},
      {"FIFO in payload", "fifo",
       [](const Scene& s) { ASSERT_EQ(::mkfifo((s.deployment / "payload/fifo").c_str(), 0444), 0); }},
      {"sparse file in payload", "sparse",
       [](const Scene& s) {
         // Starts from an empty file so that the whole length added by the next step is a hole.
         test::write_bytes(s.deployment / "payload/sparse", "");
         // Grows the file to 1 << 20 = 1048576 bytes without writing any, so on a file system with
         // holes the size is far larger than the space allocated. The file is also one too many,
         // yet the table expects sparseness to be reported rather than a count of 8.
         fs::resize_file(s.deployment / "payload/sparse", 1 << 20);
         // Done last, once the size is set, and gives the file the same mode as the deployed ones,
         // so that write permission does not become a second fault.
         fs::permissions(s.deployment / "payload/sparse", fs::perms(0444));
       }},
      {"b.py removed", "b.py", [](const Scene& s) { fs::remove(s.deployment / "payload/lib/b.py"); }},
      {"licence object removed", "licence",
       [](const Scene& s) { fs::remove(s.object("licence text\n", false)); }},
      {"entry point object grown", "exe",
       [](const Scene& s) { test::append_bytes(s.object("#!/bin/sh\nexec python3 \"$@\"\n", true), "#"); }},
      {"python folder linked", "python",
       [](const Scene& s) {
         // Moves the real folder out of the store, still within the temporary folder, because a
         // rename cannot cross file systems. The files inside keep their inodes and so remain hard
         // links to their objects.
         fs::rename(s.deployment / "payload/python", s.tmp / "python-moved");
         // The old path leads to the same files again, so a check that followed links would find
         // everything in place. The failure must come from noticing the link itself, and the
         // message names the folder rather than python.exe inside it.
         fs::create_directory_symlink(s.tmp / "python-moved", s.deployment / "payload/python");
       }},
      {"stray receipt", "receipt", [](const Scene& s) { test::write_bytes(s.deployment / "qorruntime/extra", "x"); }},
      {"empty folders", "empty", [](const Scene& s) { fs::create_directories(s.deployment / "payload/empty/deeper"); }},
  };
  return list;
}

// What the checks reported before they were made to look at each file once: the full proof, then
// the whole-deployment check alone.
const std::map<std::string, std::pair<std::string, std::string>>& expected() {
  // Each row maps a case's key to two messages: first from verify_deployment(), then from
  // verify_deployment_files(). They often differ: for "stray file + a.py copied" the full proof
  // names the lost hard link, while the second check stops at a count of 8 instead of 7. The count
  // takes in the receipts, so "stray receipt" alone also gives 8, but folders without files do not
  // count and "empty folders" is "ok" twice. In "stray file + b.py removed" one file more and one
  // fewer make 7 again, so the second check gets past the count and reports b.py missing.
  static const std::map<std::string, std::pair<std::string, std::string>> table = {
      {"stray file", {"deployment file-count mismatch: expected 7, got 8", "deployment file-count mismatch: expected 7, got 8"}},
      {"stray file + licence object altered", {"deployment file-count mismatch: expected 7, got 8", "deployment file-count mismatch: expected 7, got 8"}},
      {"stray file + shared object altered", {"deployment file-count mismatch: expected 7, got 8", "deployment file-count mismatch: expected 7, got 8"}},
      {"stray file + a.py copied", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "deployment file-count mismatch: expected 7, got 8"}},
      {"stray file + entry point object writable", {"content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "deployment file-count mismatch: expected 7, got 8"}},
      {"stray file + link in payload", {"symbolic links are forbidden in runtime storage: <deployment>/payload/odd", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"stray file + FIFO in payload", {"Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"stray file + sparse file in payload", {"Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"stray file + b.py removed", {"runtime store I/O failed: No such file or directory", "deployed runtime file is missing at <deployment>/payload/lib/b.py: No such file or directory"}},
      {"stray file + licence object removed", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "deployment file-count mismatch: expected 7, got 8"}},
      {"stray file + entry point object grown", {"content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "deployment file-count mismatch: expected 7, got 8"}},
      {"stray file + python folder linked", {"symbolic links are forbidden in runtime storage: <deployment>/payload/python", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"stray file + stray receipt", {"deployment file-count mismatch: expected 7, got 9", "deployment file-count mismatch: expected 7, got 9"}},
      {"stray file + empty folders", {"deployment file-count mismatch: expected 7, got 8", "deployment file-count mismatch: expected 7, got 8"}},
      {"licence object altered", {"content object hash mismatch: <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62", "content object hash mismatch: <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62"}},
      {"licence object altered + shared object altered", {"content object hash mismatch: <objects>/data/4d7273c3a7ef4a554e560cedc871753ea25312cbdb758ab58f59fc70408ae33c", "content object hash mismatch: <objects>/data/4d7273c3a7ef4a554e560cedc871753ea25312cbdb758ab58f59fc70408ae33c"}},
      {"licence object altered + a.py copied", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "content object hash mismatch: <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62"}},
      {"licence object altered + entry point object writable", {"content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "content object hash mismatch: <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62"}},
      {"licence object altered + link in payload", {"symbolic links are forbidden in runtime storage: <deployment>/payload/odd", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"licence object altered + FIFO in payload", {"Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"licence object altered + sparse file in payload", {"Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"licence object altered + b.py removed", {"runtime store I/O failed: No such file or directory", "deployment file-count mismatch: expected 7, got 6"}},
      {"licence object altered + entry point object grown", {"content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "content object hash mismatch: <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62"}},
      {"licence object altered + python folder linked", {"symbolic links are forbidden in runtime storage: <deployment>/payload/python", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"licence object altered + stray receipt", {"deployment file-count mismatch: expected 7, got 8", "deployment file-count mismatch: expected 7, got 8"}},
      {"licence object altered + empty folders", {"content object hash mismatch: <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62", "content object hash mismatch: <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62"}},
      {"shared object altered", {"content object hash mismatch: <objects>/data/4d7273c3a7ef4a554e560cedc871753ea25312cbdb758ab58f59fc70408ae33c", "content object hash mismatch: <objects>/data/4d7273c3a7ef4a554e560cedc871753ea25312cbdb758ab58f59fc70408ae33c"}},
      {"shared object altered + a.py copied", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "content object hash mismatch: <objects>/data/4d7273c3a7ef4a554e560cedc871753ea25312cbdb758ab58f59fc70408ae33c"}},
      {"shared object altered + entry point object writable", {"content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "content object hash mismatch: <objects>/data/4d7273c3a7ef4a554e560cedc871753ea25312cbdb758ab58f59fc70408ae33c"}},
      {"shared object altered + link in payload", {"symbolic links are forbidden in runtime storage: <deployment>/payload/odd", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"shared object altered + FIFO in payload", {"Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"shared object altered + sparse file in payload", {"Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"shared object altered + b.py removed", {"runtime store I/O failed: No such file or directory", "deployment file-count mismatch: expected 7, got 6"}},
      {"shared object altered + licence object removed", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "content object hash mismatch: <objects>/data/4d7273c3a7ef4a554e560cedc871753ea25312cbdb758ab58f59fc70408ae33c"}},
      {"shared object altered + entry point object grown", {"content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "content object hash mismatch: <objects>/data/4d7273c3a7ef4a554e560cedc871753ea25312cbdb758ab58f59fc70408ae33c"}},
      {"shared object altered + python folder linked", {"symbolic links are forbidden in runtime storage: <deployment>/payload/python", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"shared object altered + stray receipt", {"deployment file-count mismatch: expected 7, got 8", "deployment file-count mismatch: expected 7, got 8"}},
      {"shared object altered + empty folders", {"content object hash mismatch: <objects>/data/4d7273c3a7ef4a554e560cedc871753ea25312cbdb758ab58f59fc70408ae33c", "content object hash mismatch: <objects>/data/4d7273c3a7ef4a554e560cedc871753ea25312cbdb758ab58f59fc70408ae33c"}},
      {"a.py copied", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "runtime file is not hardlinked to its object: payload/lib/a.py"}},
      {"a.py copied + entry point object writable", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30"}},
      {"a.py copied + link in payload", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"a.py copied + FIFO in payload", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"a.py copied + sparse file in payload", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"a.py copied + b.py removed", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "deployment file-count mismatch: expected 7, got 6"}},
      {"a.py copied + licence object removed", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "content object is missing at <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62: No such file or directory"}},
      {"a.py copied + entry point object grown", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30"}},
      {"a.py copied + python folder linked", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"a.py copied + stray receipt", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "deployment file-count mismatch: expected 7, got 8"}},
      {"a.py copied + empty folders", {"runtime file is not hardlinked to a verified content object: payload/lib/a.py", "runtime file is not hardlinked to its object: payload/lib/a.py"}},
      {"entry point object writable", {"content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30"}},
      {"entry point object writable + link in payload", {"content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"entry point object writable + FIFO in payload", {"content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"entry point object writable + sparse file in payload", {"content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"entry point object writable + b.py removed", {"runtime store I/O failed: No such file or directory", "deployment file-count mismatch: expected 7, got 6"}},
      {"entry point object writable + licence object removed", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "content object is missing at <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62: No such file or directory"}},
      {"entry point object writable + python folder linked", {"content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"entry point object writable + stray receipt", {"content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "deployment file-count mismatch: expected 7, got 8"}},
      {"entry point object writable + empty folders", {"content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "content object is writable: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30"}},
      {"link in payload", {"symbolic links are forbidden in runtime storage: <deployment>/payload/odd", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"link in payload + FIFO in payload", {"Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"link in payload + sparse file in payload", {"symbolic links are forbidden in runtime storage: <deployment>/payload/odd", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"link in payload + b.py removed", {"runtime store I/O failed: No such file or directory", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"link in payload + licence object removed", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"link in payload + entry point object grown", {"content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"link in payload + python folder linked", {"symbolic links are forbidden in runtime storage: <deployment>/payload/python", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"link in payload + stray receipt", {"symbolic links are forbidden in runtime storage: <deployment>/payload/odd", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"link in payload + empty folders", {"symbolic links are forbidden in runtime storage: <deployment>/payload/odd", "symbolic links are forbidden in runtime storage: <deployment>/payload/odd"}},
      {"FIFO in payload", {"Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"FIFO in payload + sparse file in payload", {"Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"FIFO in payload + b.py removed", {"runtime store I/O failed: No such file or directory", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"FIFO in payload + licence object removed", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"FIFO in payload + entry point object grown", {"content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"FIFO in payload + python folder linked", {"symbolic links are forbidden in runtime storage: <deployment>/payload/python", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"FIFO in payload + stray receipt", {"Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"FIFO in payload + empty folders", {"Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo", "Windows reparse points are forbidden in runtime storage: <deployment>/payload/fifo"}},
      {"sparse file in payload", {"Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"sparse file in payload + b.py removed", {"runtime store I/O failed: No such file or directory", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"sparse file in payload + licence object removed", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"sparse file in payload + entry point object grown", {"content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"sparse file in payload + python folder linked", {"symbolic links are forbidden in runtime storage: <deployment>/payload/python", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"sparse file in payload + stray receipt", {"Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"sparse file in payload + empty folders", {"Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse", "Windows sparse files are forbidden in runtime storage: <deployment>/payload/sparse"}},
      {"b.py removed", {"runtime store I/O failed: No such file or directory", "deployment file-count mismatch: expected 7, got 6"}},
      {"b.py removed + licence object removed", {"runtime store I/O failed: No such file or directory", "deployment file-count mismatch: expected 7, got 6"}},
      {"b.py removed + entry point object grown", {"runtime store I/O failed: No such file or directory", "deployment file-count mismatch: expected 7, got 6"}},
      {"b.py removed + python folder linked", {"runtime store I/O failed: No such file or directory", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"b.py removed + stray receipt", {"runtime store I/O failed: No such file or directory", "deployed runtime file is missing at <deployment>/payload/lib/b.py: No such file or directory"}},
      {"b.py removed + empty folders", {"runtime store I/O failed: No such file or directory", "deployment file-count mismatch: expected 7, got 6"}},
      {"licence object removed", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "content object is missing at <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62: No such file or directory"}},
      {"licence object removed + entry point object grown", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "content object is missing at <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62: No such file or directory"}},
      {"licence object removed + python folder linked", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"licence object removed + stray receipt", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "deployment file-count mismatch: expected 7, got 8"}},
      {"licence object removed + empty folders", {"runtime file is not hardlinked to a verified content object: payload/LICENSE.txt", "content object is missing at <objects>/data/dce7dcb8e730d19eb877b46c306dbc3dcc3b93158a051035abff5a89e4d2aa62: No such file or directory"}},
      {"entry point object grown", {"content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30"}},
      {"entry point object grown + python folder linked", {"content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"entry point object grown + stray receipt", {"content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "deployment file-count mismatch: expected 7, got 8"}},
      {"entry point object grown + empty folders", {"content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30", "content object has the wrong type or size: <objects>/executable/9eaf32071b76a998250726ec4ae1f8df05927ee2023811f32ea6b82d7c2f4b30"}},
      {"python folder linked", {"symbolic links are forbidden in runtime storage: <deployment>/payload/python", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"python folder linked + stray receipt", {"symbolic links are forbidden in runtime storage: <deployment>/payload/python", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"python folder linked + empty folders", {"symbolic links are forbidden in runtime storage: <deployment>/payload/python", "symbolic links are forbidden in runtime storage: <deployment>/payload/python"}},
      {"stray receipt", {"deployment file-count mismatch: expected 7, got 8", "deployment file-count mismatch: expected 7, got 8"}},
      {"stray receipt + empty folders", {"deployment file-count mismatch: expected 7, got 8", "deployment file-count mismatch: expected 7, got 8"}},
      {"empty folders", {"ok", "ok"}},
  };
  // Some orders the rows pin down: with two forbidden entries in the payload, the second check
  // names the one that comes first by name (fifo, odd, python, sparse). With both the licence and
  // the shared object altered, both checks name the shared one, whose hash starts with 4d and
  // sorts before dc.
  return table;
}

// Paths in a message, shown from the deployment, the object store or else the temporary folder.
std::string shown(std::string text, const Scene& scene) {
  // Order matters here. The deployment and the objects both lie below the temporary folder, so
  // replacing that root first would turn their paths into "<tmp>/store/..." and the two longer
  // roots would no longer be found. Going from the inner roots to the outer one gives
  // "<objects>/data/..." as the table has it. The replacement is needed because the real paths
  // depend on where the case's temporary folder is.
  const std::pair<std::string, std::string> roots[] = {{scene.deployment.native(), "<deployment>"},
                                                       {scene.store.objects().native(), "<objects>"},
                                                       {scene.tmp.native(), "<tmp>"}};
  // The roots are tried one after the other on the same text, so a message that mentions both a
  // deployed file and an object has both paths shortened.
  for (const auto& [root, name] : roots) {
    // Replaces each occurrence, searching again from the start every time. This ends because no
    // placeholder contains a root path, so each round leaves one occurrence fewer. A root must not
    // be empty: an empty string is found at position 0 each time and the loop would never finish.
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), name);
  }
  // The parameter was taken by value, so the caller's error message keeps its real paths.
  return text;
}

// Builds the list of cases first, then for each one deploys a healthy runtime, damages it, runs
// both checks and compares their messages with the row in expected(). The checks inside the loop
// are non-fatal, so one run reports every case that differs.
TEST(VerificationOrder, OneOrTwoFaultsReportTheFirstFailureInCheckOrder) {
  // Each case holds one or two pointers into the list owned by faults(), which lives until the
  // program ends.
  std::vector<std::vector<const Fault*>> cases;
  const auto& all = faults();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The single fault comes before its pairs, matching the order of the rows in the table.
    cases.push_back({&all[i]});
    // Starting at i + 1 takes each unordered pair once, with the fault that is earlier in the list
    // first, as the keys are written.
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      // The string_view makes this a comparison of characters; two plain char pointers would be
      // compared by address. The 14 faults give 91 pairs, less the two that share a target
      // ("licence" and "exe"), which is 89 pairs and, with the single faults, 103 cases: one for
      // each row of the table.
      if (std::string_view(all[i].target) != all[j].target) cases.push_back({&all[i], &all[j]});
    }
  }
  // Everything a case needs is created inside the loop body, so damage done for one case does not
  // reach the next.
  for (const auto& faults_of_case : cases) {
    std::string name;
    // Builds the key, for example "a.py copied" or "stray file + a.py copied". The separator is
    // left out while the name is still empty. The conversion to std::string is what allows the two
    // pieces to be joined with +.
    for (const Fault* f : faults_of_case) name += (name.empty() ? "" : " + ") + std::string(f->name);
    // Adds the case's name to any failure reported in this round, including a failed assertion
    // inside a fault function, which otherwise would not tell which combination was running.
    SCOPED_TRACE(name);
    TempDir tmp;
    // Creates nothing on disk yet; the layout is made when deploy() writes the first object.
    StoreBuilder store(tmp / "store");
    auto runtime = test::make_runtime();
    // deploy() writes the objects, the hard links and the receipts and returns the deployment's
    // path, so the tree is complete and healthy once the Scene exists. Faults can be applied only
    // after this.
    Scene scene{store, store.deploy(runtime), tmp.path()};
    // Applied in list order, before either check runs, so both checks look at the same damaged
    // tree. A fault function that fails an ASSERT returns from itself only; the case is marked as
    // failed but goes on.
    for (const Fault* f : faults_of_case) f->apply(scene);

    // The full proof, which is given only the store, the deployment's path and the trusted
    // publishers. Its result fills the first column.
    auto verified = verify_deployment(store.root(), scene.deployment, runtime.trusted());
    // The list of files the second check is to expect, each manifest record paired with the path
    // of its content object. It comes from the runtime in memory, not from the receipts in the
    // deployment, so the check can be run on its own.
    std::vector<LinkedEntry> entries;
    for (const auto& record : runtime.manifest().files) entries.push_back({record, content_object_path(store.root(), record)});
    // A lambda called on the spot, because the steps inside need a function that returns Status: a
    // folder that cannot be opened then ends up as an error in files like any failed check, which
    // the test body, returning void, could not pass on.
    auto files = [&]() -> Status {
      QOR_TRY(StorageDir dir, open_storage_directory(scene.deployment, "deployment directory"));
      // The link counts and the cache start out empty for each case and are not shared with the
      // full proof above, so this check has to reach its answer from the disk alone. Reusing them
      // across cases could carry over what was learned about another deployment's files.
      LinkCountMap counts;
      VerificationCache cache;
      // The options hold the addresses of the two locals, which is enough because they are needed
      // only until this call returns.
      return verify_deployment_files(dir, entries, {.link_counts = &counts, .cache = &cache});
    }();
    // Full proof first, whole-deployment check second, the order of the table's columns. A check
    // that succeeds is written as "ok", and messages pass through shown() so that they can equal
    // the fixed text in the table.
    std::pair<std::string, std::string> got{verified ? "ok" : shown(verified.error().message, scene),
                                            files ? "ok" : shown(files.error().message, scene)};
    auto want = expected().find(name);
    // A combination without a row is a failure, not a skip, so a new fault cannot go unnoticed.
    if (want == expected().end()) {
      // Prints the result in the form of a table row, ready to be added to expected(). It records
      // what the checks do now, so it should be compared with the intended order of checks before
      // it is copied.
      ADD_FAILURE() << "{\"" << name << "\", {\"" << got.first << "\", \"" << got.second << "\"}},";
      // There is no row to compare with, and want must not be dereferenced when it is end().
      continue;
    }
    // Compares both messages at once, and a mismatch prints the two pairs in full. The test looks
    // up rows from cases and not the other way round, so rows left behind by a renamed or removed
    // fault have to be deleted by hand.
    EXPECT_EQ(got, want->second);
  }
}

}  // namespace
}  // namespace qor::store
