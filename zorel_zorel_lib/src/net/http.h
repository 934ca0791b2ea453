// The application's requests to the maker's services go through the cloud
// client package's HTTP client; these names keep the application's callers
// short.
#pragma once

#include <zorel_cloud_sdk/http.h>

namespace zorel_zorel_lib::net {

using zorel_cloud_sdk::http::Request;
using zorel_cloud_sdk::http::Response;
using zorel_cloud_sdk::http::send;

}  // namespace zorel_zorel_lib::net
