/*
 * Fills the shared string tables: each slot that is still null gets an interned string, and a
 * failure keeps the finished ones, so calling init_names again resumes at the first null slot.
 */
#include "names.hpp"

namespace velqo {

Names names;
Texts texts;

bool init_names() {
#define VELQO_INIT_STRING(group, id, text)               \
  if (!group.id) {                                       \
    group.id = PyUnicode_InternFromString(text);         \
    if (!group.id) return false;                         \
  }
#define VELQO_INIT_NAME(id, text) VELQO_INIT_STRING(names, id, text)
#define VELQO_INIT_TEXT(id, text) VELQO_INIT_STRING(texts, id, text)
  VELQO_NAMES(VELQO_INIT_NAME)
  VELQO_TEXTS(VELQO_INIT_TEXT)
#undef VELQO_INIT_TEXT
#undef VELQO_INIT_NAME
#undef VELQO_INIT_STRING
  return true;
}

}  // namespace velqo
