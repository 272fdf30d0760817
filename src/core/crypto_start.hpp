#pragma once
// OpenSSL for a program that does one job and exits.
#include <thread>

namespace qor {

// Starts OpenSSL without the system's configuration file (SHA-256 and Ed25519 come from its
// default provider whatever that file says), without the tables of old-style names and without
// work at exit, then fetches SHA-256 and Ed25519 on a thread of its own while the caller goes on:
// loading their provider costs a fresh process milliseconds. The thread is joined on destruction.
class CryptoStart {
 public:
  CryptoStart();
  ~CryptoStart();
  CryptoStart(const CryptoStart&) = delete;
  CryptoStart& operator=(const CryptoStart&) = delete;

 private:
  std::thread fetch_;
};

}  // namespace qor
