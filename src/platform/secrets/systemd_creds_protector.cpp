// The systemd-creds side of the secret protector (see secret_protector.hpp).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/wipe.hpp"
#include "platform/files/files.hpp"
#include "platform/process/bounded_run.hpp"
#include "platform/secrets/secret_blob.hpp"
#include "platform/secrets/secret_protector.hpp"

namespace qor::platform {
namespace {

// What one run may take in or give back; a credential of a few kilobytes is already large.
constexpr std::size_t kMaxStreamBytes = 60 * 1024;

// The credential's name, which systemd-creds embeds in the blob and checks again on decrypt.
std::string credential_name(std::string_view purpose) {
  return std::string(purpose) + ".uid-" + std::to_string(::geteuid());
}

// The first line of a text, for a short reason.
std::string first_line(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no reason given" : line;
}

// Runs "systemd-creds <verb> --name=<name> - -" with input on its standard input; its standard
// output, or why not.
Result<std::string> run_creds(const CredsTool& tool, const char* verb, std::string_view name, ByteView input) {
  if (input.size() > kMaxStreamBytes) return fail("the protected secret is too large");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("Could not run systemd-creds: " + message_with_code(last_os_error()));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // The input fits the pipe's buffer, so it is written whole before the child starts.
  if (auto written = write_all(write_end.get(), as_text(input)); !written) {
    return fail("Could not run systemd-creds: " + message_with_code(written.error()));
  }
  write_end.reset();

  SpawnOptions options;
  options.program = tool.program;
  options.args = {verb, "--name=" + std::string(name), "-", "-"};
  options.environment = tool.environment;
  options.std_input = Stdio::file(read_end.get());
  options.new_process_group = true;
  auto run = run_bounded(std::move(options), tool.limit, kMaxStreamBytes);
  if (!run) return fail("Could not run systemd-creds: " + message_with_code(run.error()));
  std::string output = std::move(run->output.output.bytes);
  Wipe wipe_output(output.data(), output.size());
  if (run->timed_out) return fail("systemd-creds did not finish in time");
  if (!run->status.success()) return fail("systemd-creds " + std::string(verb) + " failed: " + first_line(run->output.error.bytes));
  if (run->output.output.truncated) return fail("systemd-creds gave more than a protected secret holds");
  return std::string(output);
}

}  // namespace

Result<Bytes> SystemdCredsProtector::protect(std::string_view purpose, ByteView secret) {
  QOR_CHECK(secret_blob::check_purpose(purpose));
  QOR_TRY(std::string encrypted, run_creds(tool_, "encrypt", credential_name(purpose), secret));
  Bytes blob = secret_blob::header(secret_blob::kSystemdCreds);
  blob.insert(blob.end(), encrypted.begin(), encrypted.end());
  return blob;
}

Result<Bytes> SystemdCredsProtector::unprotect(std::string_view purpose, ByteView blob) {
  QOR_CHECK(secret_blob::check_purpose(purpose));
  QOR_TRY(ByteView body, secret_blob::body(blob, secret_blob::kSystemdCreds));
  QOR_TRY(std::string secret, run_creds(tool_, "decrypt", credential_name(purpose), body));
  Bytes out(secret.begin(), secret.end());
  wipe(secret);
  return out;
}

}  // namespace qor::platform
