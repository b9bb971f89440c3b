/*
 * Works out which service addresses a profile leads to. The built-in addresses, replaced by
 * environment values in builds that allow it, are fixed at first use; issuer, service and endpoint
 * turn a profile's strings into URLs, and uses_legacy_service picks the protocol variant the
 * callers speak. The time helpers give the whole seconds that token expiry is counted in.
 */
#include <cstdlib>

#include "tarno/core/cloud/oauth.hpp"

namespace tarno::core::cloud::oauth {

namespace {

// Empty covers three cases: a build without the macro, an unset variable and one set to nothing.
// In each the built-in address stays.
std::string from_environment([[maybe_unused]] const char* name) {
#ifdef TARNO_CLOUD_ADDRESSES_FROM_ENV
  if (const char* value = std::getenv(name)) return value;
#endif
  return {};
}

std::string_view trim_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

const ServiceAddresses& service_addresses() {
  // Filled once, on the first call; later changes to the environment have no effect.
  static const ServiceAddresses addresses = [] {
    ServiceAddresses a{TARNO_CLOUD_LEGACY_ISSUER, TARNO_CLOUD_ACCOUNT_SERVICE, TARNO_CLOUD_SYNC_SERVICE,
                       TARNO_CLOUD_REPORT_URL};
    if (auto v = from_environment("TARNO_CLOUD_LEGACY_ISSUER"); !v.empty()) a.legacy_issuer = v;
    if (auto v = from_environment("TARNO_CLOUD_ACCOUNT_SERVICE"); !v.empty()) a.account_service = v;
    if (auto v = from_environment("TARNO_CLOUD_SYNC_SERVICE"); !v.empty()) a.sync_service = v;
    if (auto v = from_environment("TARNO_CLOUD_REPORT_URL"); !v.empty()) a.report_url = v;
    return a;
  }();
  return addresses;
}

std::expected<Url, std::string> issuer(const Profile& profile) { return Url::parse(profile.issuer); }

std::expected<Url, std::string> service(const Profile& profile) {
  auto url = Url::parse(profile.resource);
  if (!url) return url;
  if (url->path().ends_with('/')) return url;
  const std::string last = url->path().substr(url->path().rfind('/') + 1);
  return url->join(last.empty() ? std::string("./") : last + "/");
}

std::expected<Url, std::string> endpoint(const Profile& profile, std::string_view name) {
  std::string text(trim_slashes(profile.issuer));
  text += "/oauth/";
  text += name;
  return Url::parse(text);
}

bool uses_legacy_service(const Profile& profile) {
  const auto& legacy = service_addresses().legacy_issuer;
  // A comparison of text, where the profile's trailing slashes are trimmed but the configured
  // legacy address is taken as it is.
  return !legacy.empty() && trim_slashes(profile.issuer) == legacy;
}

std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // A time before 1970 would wrap to a huge number in the unsigned cast, so it counts as 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t now() { return seconds_since_epoch(std::chrono::system_clock::now()); }

}  // namespace tarno::core::cloud::oauth
