// The web context the program runs its pages in, as far as memory goes:
// the bare references use it so both give back what they keep on the same
// terms (a 120 MB limit, strict pressure only near it, a document viewer's
// cache).
#pragma once

#include <webkit2/webkit2.h>

inline WebKitWebContext* web_context_like_program() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 120);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.95);
  WebKitWebContext* ctx =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return ctx;
}
