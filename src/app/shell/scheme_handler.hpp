#pragma once
// Serves the embedded page under kelp://app/ from the asset provider. The
// scheme is secure (the page is a secure context) and CORS-enabled (module
// scripts and fonts are fetched in CORS mode). HTML answers carry the content
// security policy in their headers.

#include <webkit2/webkit2.h>

#include "app/asset_provider.hpp"

namespace kelp::app::shell {

// `provider` must outlive the context.
void register_page_scheme(WebKitWebContext* context, const AssetProvider& provider);

}  // namespace kelp::app::shell
