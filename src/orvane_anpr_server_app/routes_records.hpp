// The records side of the management API: history listing, search, export
// and deletion, statistics, watchlist and alerts, stored images and the
// configuration view. The handlers run on FastAPI's thread pool, so their
// database calls and file tests never hold up the event loop.
#pragma once
#include <pybind11/pybind11.h>

#include "bind/asgi/endpoint.hpp"

namespace ov::server {
namespace py = pybind11;

// Ids one batch delete takes; longer watchlist plates and labels (stripped,
// in characters) are refused.
inline constexpr long long kMaxBatchIds = 10000;
inline constexpr long long kMaxWatchPlate = 32;
inline constexpr long long kMaxWatchLabel = 200;

namespace records {
using bind::asgi::HandlerFn;

HandlerFn serve_image();
HandlerFn stats();
HandlerFn stats_chart();
HandlerFn history();
HandlerFn history_search();
HandlerFn history_export();
HandlerFn history_detail();
HandlerFn history_delete();
HandlerFn history_batch_delete();
HandlerFn watchlist_list();
HandlerFn watchlist_add();
HandlerFn watchlist_remove();
HandlerFn alerts_list();
HandlerFn alerts_count();
HandlerFn alerts_mark_read();
HandlerFn get_config();

}  // namespace records

// _enrich_image_urls and _enrich_watchlist_data.
void register_records(py::module_ &m);

}  // namespace ov::server
