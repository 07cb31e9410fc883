#pragma once
// The one road of the custom provider's role operations (custom_audio_roles.cpp, custom_media_roles.cpp):
// the role's defaults, then the host's operation of the same name.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "llm/providers/custom/custom.h"

namespace ploven::llm::detail {

// Runs the role's defaults (when its slot is filled) on `request`, then the host's operation. The task
// holds the host and the role slots for its whole run, whatever happens to the provider.
template <class Request, class Result>
rt::Task<Result> with_role(CustomProviderHostPtr host, std::shared_ptr<const CustomRoleDefaults> roles,
                           const std::optional<RoleProviderDefaults<Request>> CustomRoleDefaults::*slot,
                           std::string_view operation, rt::Task<Result> (CustomProviderHost::*call)(Request),
                           Request request) {
  if (const auto& bag = (*roles).*slot) co_await defaults::apply_role_defaults(*bag, operation, request);
  co_return co_await ((*host).*call)(std::move(request));
}

}  // namespace ploven::llm::detail
