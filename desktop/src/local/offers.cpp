// Placeholder: replaced by the real implementation.
#include "local/http.hpp"
namespace desktop_lib::local {
void handle_request_upload(const fw::AppHandle&, Connection& conn, const HttpRequest&) { conn.write_all(reply_empty(400)); }
}
