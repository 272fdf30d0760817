#pragma once
// Proving an installed deployment again from its own receipts: the signature against the trusted
// publishers, the deployment at the identity path its signed manifest implies, receipts byte-equal
// to what was verified, every payload file a hard link of an object that still hashes right.
#include <filesystem>
#include <string>
#include <vector>

#include "formats/runtime/armored.hpp"
#include "store/deployment_files.hpp"
#include "store/objects.hpp"
#include "store/storage.hpp"
#include "store/store_error.hpp"

namespace qor::store {

using formats::AuthenticatedManifest;
using formats::TrustedPublisher;

struct VerifiedDeployment {
  std::filesystem::path path;  // the identity path
  std::string manifest_sha256;
  AuthenticatedManifest runtime;
};

// Reads the deployment's receipts (read-only when required) and verifies the signature:
// "installed receipt verification failed: {error}".
Result<AuthenticatedManifest> verify_installed_receipt(const std::filesystem::path& deployment,
                                                       const std::vector<TrustedPublisher>& trusted,
                                                       bool require_read_only);

// A deployment record against what was verified: the same manifest identity
// ("installed runtime manifest identity does not match verification") and the identity path
// ("installed runtime path does not match its signed identity: expected {identity}, got {path}").
Status check_deployment_record(const VerifiedDeployment& record, const AuthenticatedManifest& verified,
                               const std::filesystem::path& identity_path);

// Where one proof of a deployment leaves what it learns, and the pass it may be part of; every
// member may be left out.
struct InstalledVerificationOptions {
  // Where the link sources' counts are recorded.
  LinkCountMap* link_counts = nullptr;
  // Objects found here are not hashed again, and the objects hashed join it.
  VerificationCache* cache = nullptr;
  // The pass of several verifications running at once (a discovery) that this one is part of:
  // objects are hashed once for all of them (see SharedVerification). The cache is then unused.
  SharedVerification* shared = nullptr;
};

// The whole proof of one deployment.
Result<VerifiedDeployment> verify_installed_deployment(const std::filesystem::path& store_root,
                                                       const std::filesystem::path& deployment,
                                                       const std::vector<TrustedPublisher>& trusted,
                                                       const InstalledVerificationOptions& options);

// verify_installed_deployment for a caller that keeps neither counts nor cache (the verify action).
Result<VerifiedDeployment> verify_deployment(const std::filesystem::path& store_root,
                                             const std::filesystem::path& deployment,
                                             const std::vector<TrustedPublisher>& trusted);

// Where a check of receipts and files leaves what it learns; every member may be left out.
struct ReceiptCheckOptions {
  // Where the link sources' counts are recorded.
  LinkCountMap* link_counts = nullptr;
  // Objects found here are not hashed again, and the objects hashed join it.
  VerificationCache* cache = nullptr;
};

// The receipts byte-equal to the verified runtime's control files, then every file's link source
// found and the whole deployment checked. What the caller would not keep is not made.
Status check_deployment_receipts(const std::filesystem::path& store_root, const StorageDir& deployment,
                                 const AuthenticatedManifest& runtime, const ReceiptCheckOptions& options = {});

}  // namespace qor::store
