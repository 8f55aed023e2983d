// libzo frame stack: containers, lists, instances, leaf lists, markers and the transitions
// between them.
#include "zo_private.h"

#include <cstring>
#include <string>

namespace {

// The index is the state number, so the order has to follow the ZSS_ values. zo_state_name checks
// the bound, and zo_close_search puts "zo_" before these texts in its warnings, which is why a
// failed marker search reads "zo_marker can't find match".
const char *const zo_state_names[] = {
    "init",          "open_container", "close_container", "open_list",       "close_list",
    "open_instance", "close_instance", "open_leaf_list",  "close_leaf_list", "discarding",
    "marker",        "emit",           "emit_leaf_list",  "finish",
};

// A null pointer for %s is undefined, and names can be null here: closes may come without one, and
// a frame may hold none.
const char *safe(const char *s) {
  return s ? s : "(null)";
}

// Moves a one-shot request from the handle to the frame that is on top now. It has to run before a
// push, or the mark would land on the new child instead of on the parent whose next child needs
// the separator.
void zo_apply_not_first(zo_handle_t *h) {
  if (h->zh_flags & ZOF_NOT_FIRST) {
    zo_top(h)->zs_flags |= ZSF_NOT_FIRST;
    h->zh_flags &= ~ZOF_NOT_FIRST;
  }
}

// Returns false, with the depth unchanged, if the stack can't grow. A null name is stored as
// "failure", so the later close has a name to write.
bool zo_push(zo_handle_t *h, uint32_t state, uint32_t flags, const char *name) {
  zo_apply_not_first(h);
  // The new frame goes to index zh_depth + 1, so the size must be greater than that. With 256
  // slots, depth 254 passes (256 > 255), while depth 255 goes to zo_stack_ensure.
  if (!(h->zh_stack && h->zh_stack_size > h->zh_depth + 1 && h->zh_depth < ZO_DEPTH_MAX) &&
      zo_stack_ensure(h, h->zh_depth + 1) < 0)
    return false;
  // Take this pointer after zo_stack_ensure, not before: growth may move the array.
  zo_frame_t *f = &h->zh_stack[++h->zh_depth];
  f->zs_flags = flags | ((h->zh_flags & ZOF_DTRT) ? ZSF_DTRT : 0);
  f->zs_state = state;
  if (!name) name = "failure";
  size_t size = strlen(name) + 1;
  // Reuses the buffer left in this slot by an earlier frame, which saves an allocation when levels
  // open and close repeatedly. If it is too small it stays in zs_spare beside the new name, and
  // zo_drop_top later keeps the larger of the two.
  if (f->zs_spare && f->zs_spare_size >= size) {
    f->zs_name = f->zs_spare;
    f->zs_spare = nullptr;
    zo_copy(f->zs_name, name, size);
  } else {
    f->zs_name = zo_strdup(name);
  }
  f->zs_keys = nullptr;
  return true;
}

// Pops the top frame; its name's storage stays with the slot for the next push.
void zo_drop_top(zo_handle_t *h) {
  // The depth must be at least 1: frame 0 is the base and there is no check here.
  zo_frame_t *f = zo_top(h);
  size_t size = f->zs_name && f->zs_spare ? strlen(f->zs_name) + 1 : 0;
  // The name's buffer becomes the spare if there is no spare or the name needs more room. With a
  // 3-byte spare ("ab") and the name "abcd" (5 bytes), the spare is freed and the name kept. The
  // recorded size is the name's length plus one, which may be less than the buffer really holds
  // but not more.
  if (f->zs_name && (!f->zs_spare || f->zs_spare_size < size)) {
    zo_mem_free(f->zs_spare);
    f->zs_spare_size = size ? size : strlen(f->zs_name) + 1;
    f->zs_spare = f->zs_name;
  } else {
    zo_mem_free(f->zs_name);
  }
  if (f->zs_keys) zo_mem_free(f->zs_keys);
  // Resetting the frame clears these two fields as well, so they are carried across it; otherwise
  // the buffer would leak.
  char *spare = f->zs_spare;
  size_t spare_size = f->zs_spare_size;
  *f = zo_frame_t{};
  f->zs_spare = spare;
  f->zs_spare_size = spare_size;
  h->zh_depth--;
}

// Returns true only if the frame was popped. zo_close_level relies on this to leave the indent and
// the parent's flags alone after a refusal.
bool zo_pop(zo_handle_t *h, const char *name, uint32_t flags) {
  if (h->zh_depth == 0) {
    if (!(h->zh_flags & ZOF_IGNORE_CLOSE))
      zo_handle_warn(h, "close with empty stack: '%s'", safe(name));
    return false;
  }
  zo_frame_t *f = zo_top(h);
  // Without ZOF_WARN a mismatch isn't checked and the top frame is popped whatever its name or
  // kind. With it, a mismatch is reported and the frame stays.
  if (h->zh_flags & ZOF_WARN) {
    if (f->zs_name && name && strcmp(f->zs_name, name) != 0) {
      zo_handle_warn(h, "incorrect close: '%s' .vs. '%s'", name, f->zs_name);
      return false;
    }
    // XOR leaves the bit set when one side is a list and the other is not.
    if ((f->zs_flags ^ flags) & ZSF_LIST) {
      zo_handle_warn(h, "list close on list confict: '%s'", safe(name));
      return false;
    }
    if ((f->zs_flags ^ flags) & ZSF_INSTANCE) {
      zo_handle_warn(h, "list close on instance confict: '%s'", safe(name));
      return false;
    }
  }
  zo_drop_top(h);
  return true;
}

// One bit per open state. Closes ask with the open state too, so a level lowers the indent exactly
// when its kind raised it.
bool zo_indents(const zo_handle_t *h, uint32_t state) {
  return zo_style_ops(h)->zso_indent_states & (1u << state);
}

// Returns what the style's open callback returned, or 0 if the style has none. A null list name is
// passed on to the style as null; only containers and instances are replaced here.
int zo_open_level(zo_handle_t *h, uint32_t state, const char *name, unsigned flags) {
  zo_apply_not_first(h);
  if (!name && state == ZSS_OPEN_CONTAINER) {
    zo_handle_warn(h, "NULL passed for container name");
    name = "failure";
  } else if (!name && state == ZSS_OPEN_INSTANCE) {
    zo_handle_warn(h, "NULL passed for instance name");
    name = "failure";
  }
  const zo_style_ops_t *ops = zo_style_ops(h);
  // Runs before the push, while the parent is still the top frame with its not-first mark. If the
  // push then fails, the opening text has been written but there is no frame and no extra indent.
  int rc = ops->zso_open ? ops->zso_open(h, state, name) : 0;

  uint32_t fflags = (flags & ZO_OPEN_DTRT) ? ZSF_DTRT : 0;
  if (state == ZSS_OPEN_LIST || state == ZSS_OPEN_LEAF_LIST) fflags |= ZSF_LIST;
  if (zo_push(h, state, fflags, name) && zo_indents(h, state)) h->zh_indent++;
  return rc;
}

// Closes the top frame as the given open state. A refused pop gives 0, not a negative value, so a
// second action in the same table cell still runs.
int zo_close_level(zo_handle_t *h, uint32_t state, const char *name) {
  zo_frame_t *top = zo_top(h);
  std::string saved;
  if (!name) {
    if (top->zs_name) {
      // A copy is needed because the pop below may free the frame's name, while the style's close
      // callback reads it after the pop.
      saved = top->zs_name;
      name = saved.c_str();
    } else {
      // Reached for frames without a name, such as those from zo_set_depth, and for a nameless
      // close at depth 0, where zo_pop then also reports the empty stack.
      if (!(top->zs_flags & ZSF_DTRT)) zo_handle_warn(h, "missing name without 'dtrt' mode");
      name = "failure";
    }
  }
  // The pop resets the frame, so what the style must know about the closed level is saved first.
  uint32_t closed_flags = top->zs_flags;
  int closed_depth = h->zh_depth;
  bool list = (state == ZSS_OPEN_LIST || state == ZSS_OPEN_LEAF_LIST);

  const zo_style_ops_t *ops = zo_style_ops(h);
  // Styles with this capability get their leaf list close while its frame is still on the stack;
  // the others are called after the pop. The flag also prevents a second call further down.
  bool early = state == ZSS_OPEN_LEAF_LIST && (ops->zso_caps & ZSC_LEAF_LIST_EARLY);
  if (early) {
    if (h->zh_depth == 0) return 0;
    if (ops->zso_close) ops->zso_close(h, state, name, closed_flags, closed_depth);
  }
  if (!zo_pop(h, name, list ? ZSF_LIST : 0)) return 0;
  // The indent goes down before the style writes, so the closing text lines up with the opening
  // one. The check keeps the counter from going below zero.
  if (zo_indents(h, state) && h->zh_indent > 0) h->zh_indent--;

  int rc = 0;
  if (ops->zso_close && !early) rc = ops->zso_close(h, state, name, closed_flags, closed_depth);

  bool mark;
  switch (state) {
  case ZSS_OPEN_LIST:
    mark = ops->zso_caps & ZSC_MARK_LISTS;
    break;
  case ZSS_OPEN_LEAF_LIST:
    mark = true;
    break;
  default:
    mark = ops->zso_caps & ZSC_MARK_LEVELS;
    break;
  }
  // After the pop this is the parent. The mark tells it that a child has been written, so the next
  // sibling starts with a separator, as in "a": [], "b": [].
  if (mark) zo_top(h)->zs_flags |= ZSF_NOT_FIRST;
  return rc;
}

// Hands the masked flags back to the frame below, the reverse of the copy in zo_open_marker_h.
// Without it a level closed inside the marker would be forgotten and the next sibling would lose
// its separator.
void zo_pop_marker(zo_handle_t *h) {
  uint32_t flags = zo_top(h)->zs_flags & ZSF_MARKER_MASK;
  zo_drop_top(h);
  zo_top(h)->zs_flags |= flags;
}

// Closes every frame from the top down to frame `to`, inclusive.
void zo_close_to(zo_handle_t *h, int to) {
  // Frame 0 holds the state of the document itself and must stay.
  if (to < 1) to = 1;
  while (h->zh_depth >= to) {
    int depth = h->zh_depth;
    uint32_t state = zo_top(h)->zs_state;
    int rc = 0;
    switch (state) {
    case ZSS_OPEN_CONTAINER:
    case ZSS_OPEN_LIST:
    case ZSS_OPEN_INSTANCE:
    case ZSS_OPEN_LEAF_LIST:
      // With a null name the frame's own name is used, so the name check in zo_pop can't fail.
      rc = zo_close_level(h, state, nullptr);
      break;
    case ZSS_MARKER:
      zo_pop_marker(h);
      break;
    default: // frames added by zo_set_depth: nothing to write
      zo_drop_top(h);
      break;
    }
    // A failed close is reported but the walk goes on, so the stack still gets down to the wanted
    // depth.
    if (rc < 0) zo_handle_warn(h, "close %d failed: %d", state, rc);
    if (h->zh_depth == depth) zo_drop_top(h); // a refused pop must not stall the walk
  }
}

// ZSS_INIT doubles as "nothing to search for". A marker has one state for both directions, so it
// maps to itself.
uint32_t zo_open_state_of(uint32_t close_state) {
  switch (close_state) {
  case ZSS_CLOSE_CONTAINER:
    return ZSS_OPEN_CONTAINER;
  case ZSS_CLOSE_LIST:
    return ZSS_OPEN_LIST;
  case ZSS_CLOSE_INSTANCE:
    return ZSS_OPEN_INSTANCE;
  case ZSS_CLOSE_LEAF_LIST:
    return ZSS_OPEN_LEAF_LIST;
  case ZSS_MARKER:
    return ZSS_MARKER;
  default:
    return ZSS_INIT;
  }
}

// Looks down from the top for the nearest frame of the wanted kind and closes it with everything
// above it. A null name on either side matches. Every outcome returns 0, including no match, so
// callers learn of a miss only from the warning.
int zo_close_search(zo_handle_t *h, uint32_t close_state, const char *name) {
  uint32_t want = zo_open_state_of(close_state);
  if (want == ZSS_INIT) return 0;
  const char *sname = zo_state_name(close_state);
  for (int i = h->zh_depth; i > 0; i--) {
    const zo_frame_t *f = &h->zh_stack[i];
    if (f->zs_state == want && (!name || !f->zs_name || strcmp(name, f->zs_name) == 0)) {
      zo_close_to(h, i);
      return 0;
    }
    // A marker shields the levels below it from other closes. A named close that reaches one
    // changes nothing; a nameless one closes down to the marker and removes the marker too. A
    // search for a marker isn't stopped here: after "om a; om b", closing "a" also closes "b".
    if (want != ZSS_MARKER && f->zs_state == ZSS_MARKER) {
      if (name) {
        zo_handle_warn(h, "close (zo_%s) fails at marker '%s'; not found '%s'", sname,
                       safe(f->zs_name), name);
      } else {
        zo_handle_warn(h, "close stops at marker '%s'", safe(f->zs_name));
        zo_close_to(h, i);
      }
      return 0;
    }
  }
  zo_handle_warn(h, "zo_%s can't find match for '%s'", sname, safe(name));
  return 0;
}

// Transition table
enum zo_action : uint8_t {
  A_NONE,
  A_OPEN_C,
  A_OPEN_L,
  A_OPEN_I,
  A_OPEN_LL,
  A_CLOSE_C_TOP,   // close the top frame as a container, with the caller's name
  A_CLOSE_L,       // close the current list, no name
  A_CLOSE_I,       // close the current instance, no name
  A_CLOSE_I_NAMED, // close the current instance with the caller's name
  A_CLOSE_LL,
  A_CLOSE_LL_NAMED,
  A_SEARCH,      // searched close for the new state with the caller's name
  A_SEARCH_LIST, // searched close of the current list
  // Closing an instance with nothing open: a warning and no change.
  A_WARN_A,
  // The same for closing a leaf list.
  A_WARN_B,
  A_NEXT_INSTANCE, // at a marker: open list, open instance; else close instance, open instance
};

// What to do for one pair of current and new state. The second action runs only if the first
// didn't return a negative value. marker_refuses counts only when a marker lies above the current
// frame.
struct zo_cell {
  bool marker_refuses;
  zo_action first;
  zo_action second;
};

// A cell that also applies through a marker, since its actions leave the frames below the marker
// alone or go through the search, which stops there.
constexpr zo_cell C(zo_action a, zo_action b = A_NONE) {
  return {false, a, b};
}
// A cell that is refused when a marker is on top.
constexpr zo_cell M(zo_action a, zo_action b = A_NONE) {
  return {true, a, b};
}

// Columns: open_container, close_container, open_list, close_list, open_instance,
// close_instance, open_leaf_list, close_leaf_list, emit, emit_leaf_list.
constexpr uint32_t zo_columns[] = {ZSS_OPEN_CONTAINER, ZSS_CLOSE_CONTAINER, ZSS_OPEN_LIST,
                                   ZSS_CLOSE_LIST,     ZSS_OPEN_INSTANCE,   ZSS_CLOSE_INSTANCE,
                                   ZSS_OPEN_LEAF_LIST, ZSS_CLOSE_LEAF_LIST, ZSS_EMIT,
                                   ZSS_EMIT_LEAF_LIST};
// The order must match the rows of zo_table. Frame states not listed get no row and end in the
// "unknown transition" warning.
constexpr uint32_t zo_rows[] = {ZSS_INIT, ZSS_OPEN_CONTAINER, ZSS_OPEN_LIST, ZSS_OPEN_INSTANCE,
                                ZSS_OPEN_LEAF_LIST};

// An instance needs a list around it, so opening one at init or in a container opens a list of the
// same name first. A list holds only instances, so another open closes it first: with list b on
// top, opening container n gives "]" and then ', "n": {'. zo_transition answers four of these
// cells before the lookup; change both places together.
constexpr zo_cell zo_table[5][10] = {
    // init
    {C(A_OPEN_C), C(A_CLOSE_C_TOP), C(A_OPEN_L), C(A_SEARCH), C(A_OPEN_L, A_OPEN_I), C(A_WARN_A),
     C(A_OPEN_LL), C(A_WARN_B), C(A_NONE), C(A_OPEN_LL)},
    // open_container
    {C(A_OPEN_C), M(A_SEARCH), C(A_OPEN_L), C(A_SEARCH), C(A_OPEN_L, A_OPEN_I), M(A_SEARCH),
     C(A_OPEN_LL), M(A_SEARCH), C(A_NONE), C(A_OPEN_LL)},
    // open_list
    {M(A_CLOSE_L, A_OPEN_C), M(A_SEARCH), M(A_CLOSE_L, A_OPEN_L), M(A_SEARCH), C(A_OPEN_I),
     M(A_SEARCH), M(A_CLOSE_L, A_OPEN_LL), M(A_SEARCH), M(A_SEARCH_LIST), C(A_NONE)},
    // open_instance
    {C(A_OPEN_C), M(A_SEARCH), C(A_OPEN_L), C(A_SEARCH), C(A_NEXT_INSTANCE), M(A_CLOSE_I_NAMED),
     C(A_OPEN_LL), M(A_SEARCH), C(A_NONE), C(A_OPEN_LL)},
    // open_leaf_list
    {M(A_CLOSE_LL, A_OPEN_C), M(A_CLOSE_LL, A_SEARCH), M(A_CLOSE_LL, A_OPEN_L), C(A_SEARCH),
     M(A_CLOSE_LL, A_OPEN_I), M(A_CLOSE_LL, A_SEARCH), M(A_CLOSE_LL, A_OPEN_LL),
     M(A_CLOSE_LL_NAMED), M(A_CLOSE_LL), C(A_NONE)},
};

// Row or column of each state (-1: none), by state number.
struct zo_state_index {
  int8_t at[ZSS_FINISH + 1];
};

template <size_t N> constexpr zo_state_index zo_make_index(const uint32_t (&v)[N]) {
  zo_state_index t{};
  // Zero is a valid row or column, so the unlisted states need -1.
  for (auto &a : t.at)
    a = -1;
  // For example zo_rows[2] is ZSS_OPEN_LIST, so that state gets row 2. As this is evaluated at
  // compile time, a state above ZSS_FINISH would stop the build.
  for (size_t i = 0; i < N; i++)
    t.at[v[i]] = static_cast<int8_t>(i);
  return t;
}

constexpr zo_state_index zo_row_of = zo_make_index(zo_rows);
constexpr zo_state_index zo_column_of = zo_make_index(zo_columns);

int zo_index(const zo_state_index &t, uint32_t state) {
  // The elements are one byte each, so sizeof is also their number.
  return state < sizeof(t.at) ? t.at[state] : -1;
}

// Only opens use flags, and only searches use new_state. Returns the bytes written or a negative
// value.
int zo_run_action(zo_handle_t *h, zo_action a, unsigned flags, const char *name, uint32_t new_state,
                  bool at_marker) {
  switch (a) {
  case A_NONE:
    return 0;
  case A_OPEN_C:
    return zo_open_level(h, ZSS_OPEN_CONTAINER, name, flags);
  case A_OPEN_L:
    return zo_open_level(h, ZSS_OPEN_LIST, name, flags);
  case A_OPEN_I:
    return zo_open_level(h, ZSS_OPEN_INSTANCE, name, flags);
  case A_OPEN_LL:
    return zo_open_level(h, ZSS_OPEN_LEAF_LIST, name, flags);
  case A_CLOSE_C_TOP:
    return zo_close_level(h, ZSS_OPEN_CONTAINER, name);
  case A_CLOSE_L:
    // The caller's name belongs to the level about to open. Passed here, it would fail the name
    // check against the list's own name.
    return zo_close_level(h, ZSS_OPEN_LIST, nullptr);
  case A_CLOSE_I:
    return zo_close_level(h, ZSS_OPEN_INSTANCE, nullptr);
  case A_CLOSE_I_NAMED:
    return zo_close_level(h, ZSS_OPEN_INSTANCE, name);
  case A_CLOSE_LL:
    return zo_close_level(h, ZSS_OPEN_LEAF_LIST, nullptr);
  case A_CLOSE_LL_NAMED:
    return zo_close_level(h, ZSS_OPEN_LEAF_LIST, name);
  case A_SEARCH:
    return zo_close_search(h, new_state, name);
  case A_SEARCH_LIST:
    // A value has no list name to offer, so the nearest list is taken.
    return zo_close_search(h, ZSS_CLOSE_LIST, nullptr);
  case A_WARN_A:
    zo_handle_warn(h, "zo_close_instance ignored when called from initial state ('%s')",
                   name ? name : "(unknown)");
    return 0;
  case A_WARN_B:
    zo_handle_warn(h, "zo_close_leaf_list ignored when called from initial state ('%s')",
                   name ? name : "(unknown)");
    return 0;
  case A_NEXT_INSTANCE: {
    // Below a marker the current instance may not be closed, so the new one goes into a nested
    // list: "oi i; om m; oi i" gives {"i": [{"i": [{ in JSON. Without a marker the list stays open
    // and only the instance is replaced.
    int rc = zo_run_action(h, at_marker ? A_OPEN_L : A_CLOSE_I, flags, name, new_state, at_marker);
    if (rc < 0) return rc;
    int rc2 = zo_open_level(h, ZSS_OPEN_INSTANCE, name, flags);
    return rc2 < 0 ? rc2 : rc + rc2;
  }
  }
  return 0;
}

// Flushes after a change that succeeded, if the handle asks for it. A failed flush replaces the
// byte count with -1, although the stack has already changed.
int zo_after_change(zo_handle_t *h, int rc) {
  if (rc >= 0 && (h->zh_flags & ZOF_FLUSH) && zo_flush_h(h) < 0) return -1;
  return rc;
}

} // namespace

const char *zo_state_name(uint32_t state) {
  return state < sizeof(zo_state_names) / sizeof(zo_state_names[0]) ? zo_state_names[state]
                                                                    : "unknown";
}

// Drops all frames without writing any closing text. The array itself stays allocated.
void zo_clear_stack(zo_handle_t *h) {
  if (!h->zh_stack) return;
  while (h->zh_depth > 0)
    zo_drop_top(h);
  zo_mem_free(h->zh_stack[0].zs_name);
  zo_mem_free(h->zh_stack[0].zs_keys);
  h->zh_stack[0] = zo_frame_t{};
  // Spares also sit in slots above the current depth, so the whole array is walked.
  for (int i = 0; i < h->zh_stack_size; i++) {
    zo_mem_free(h->zh_stack[i].zs_spare);
    h->zh_stack[i].zs_spare = nullptr;
    h->zh_stack[i].zs_spare_size = 0;
  }
}

// Entry point for opens, closes and values. Returns the bytes written, 0 for a step that was
// ignored, or -1 if a marker refused it or the stack or a flush failed.
int zo_transition(zo_handle_t *h, unsigned flags, const char *name, uint32_t new_state) {
  if (!h->zh_stack && zo_stack_ensure(h, 0) < 0) return -1;

  // The table's cells of a record in a list, with no marker on top: the next instance, its
  // values and its close.
  uint32_t top_state = zo_top(h)->zs_state;
  if (new_state == ZSS_OPEN_INSTANCE && top_state == ZSS_OPEN_LIST)
    return zo_after_change(h, zo_open_level(h, ZSS_OPEN_INSTANCE, name, flags));
  if (new_state == ZSS_CLOSE_INSTANCE && top_state == ZSS_OPEN_INSTANCE)
    return zo_after_change(h, zo_close_level(h, ZSS_OPEN_INSTANCE, name));
  if (new_state == ZSS_EMIT && (top_state == ZSS_OPEN_INSTANCE || top_state == ZSS_OPEN_CONTAINER))
    return zo_after_change(h, 0);

  // Markers have no row of their own; the frame beneath them decides. For "oc top; om m" the index
  // goes from 2 to 1, and the current state is open_container with at_marker set.
  int idx = h->zh_depth;
  bool at_marker = false;
  while (idx > 0 && h->zh_stack[idx].zs_state == ZSS_MARKER) {
    at_marker = true;
    idx--;
  }
  uint32_t current = h->zh_stack[idx].zs_state;

  int row = zo_index(zo_row_of, current);
  int col = zo_index(zo_column_of, new_state);
  if (row < 0 || col < 0) {
    zo_handle_warn(h, "unknown transition: (%u -> %u)", current, new_state);
    return 0;
  }
  const zo_cell &cell = zo_table[row][col];
  // Tested before any action runs, so a refused step writes nothing and leaves the stack as it
  // was.
  if (cell.marker_refuses && at_marker) {
    zo_handle_warn(h, "marker '%s' prevents transition from %s to %s", safe(zo_top(h)->zs_name),
                   zo_state_name(current), zo_state_name(new_state));
    return -1;
  }
  int rc = zo_run_action(h, cell.first, flags, name, new_state, at_marker);
  if (rc >= 0 && cell.second != A_NONE) {
    int rc2 = zo_run_action(h, cell.second, flags, name, new_state, at_marker);
    rc = rc2 < 0 ? rc2 : rc + rc2;
  }
  return zo_after_change(h, rc);
}

// Brings the stack into the right state before a value is written and notes on the top frame what
// kind has been emitted, so that a run of similar values needs one transition. Returns 0, or -1 if
// the value must not be written.
int zo_value_transition_slow(zo_handle_t *h, const char *name, size_t namelen, unsigned kind) {
  if (!h->zh_stack && zo_stack_ensure(h, 0) < 0) return -1;
  uint32_t emitted = zo_top(h)->zs_flags & (ZSF_EMIT | ZSF_EMIT_KEY | ZSF_EMIT_LEAF_LIST);
  if (!(kind & (ZO_VALUE_LEAF_LIST | ZO_VALUE_KEY)) &&
      (emitted & (ZSF_EMIT | ZSF_EMIT_LEAF_LIST)) == ZSF_EMIT)
    return 0;
  // Only a leaf list's open takes the name: a value's own transition (ZSS_EMIT) does not.
  if (kind & ZO_VALUE_LEAF_LIST) {
    // A leaf list opened by an earlier value carries just this flag, so further values of the list
    // skip the transition.
    if (emitted != ZSF_EMIT_LEAF_LIST) {
      // The name comes with a length and may lack a terminating NUL, which zo_transition needs.
      std::string namez(name ? name : "", name ? namelen : 0);
      if (zo_transition(h, 0, name ? namez.c_str() : nullptr, ZSS_EMIT_LEAF_LIST) < 0) return -1;
      // The top is read again because the transition may have pushed the leaf list's frame; the
      // flag belongs on that one.
      zo_top(h)->zs_flags |= ZSF_EMIT_LEAF_LIST;
    }
    return 0;
  }
  if (kind & ZO_VALUE_KEY) {
    // Keys have to come before other values of the same level. A late key is reported but doesn't
    // fail, and the flags stay as they are.
    if ((emitted & ZSF_EMIT) && !(kind & ZO_VALUE_DISPLAY_ONLY)) {
      zo_handle_warn(h, "key field emitted after normal value field: '%.*s'",
                     name ? static_cast<int>(namelen) : 0, name ? name : "");
      return 0;
    }
    if (!(emitted & ZSF_EMIT_KEY) && zo_transition(h, 0, nullptr, ZSS_EMIT) < 0) return -1;
    zo_top(h)->zs_flags |= ZSF_EMIT_KEY;
    return 0;
  }
  if ((emitted & (ZSF_EMIT | ZSF_EMIT_LEAF_LIST)) != ZSF_EMIT &&
      zo_transition(h, 0, nullptr, ZSS_EMIT) < 0)
    return -1;
  // Set on the frame that is on top after the transition. If a leaf list was closed, that is the
  // level around it. A refused transition returns earlier, so the next value tries again.
  zo_top(h)->zs_flags |= ZSF_EMIT;
  return 0;
}

// Defines eight functions for one kind of level. Those without a handle pass null to zo_resolve.
// The _d and _hd opens mark the frame with ZSF_DTRT, and their closes pass no name, so the frame's
// own name is used.
#define ZO_LEVEL_OPS(kind, open_state, close_state)                                                \
  int zo_open_##kind##_h(zo_handle_t *h, const char *name) {                                       \
    return zo_transition(zo_resolve(h), 0, name, open_state);                                      \
  }                                                                                                \
  int zo_open_##kind(const char *name) {                                                           \
    return zo_open_##kind##_h(nullptr, name);                                                      \
  }                                                                                                \
  int zo_open_##kind##_hd(zo_handle_t *h, const char *name) {                                      \
    return zo_transition(zo_resolve(h), ZO_OPEN_DTRT, name, open_state);                           \
  }                                                                                                \
  int zo_open_##kind##_d(const char *name) {                                                       \
    return zo_open_##kind##_hd(nullptr, name);                                                     \
  }                                                                                                \
  int zo_close_##kind##_h(zo_handle_t *h, const char *name) {                                      \
    return zo_transition(zo_resolve(h), 0, name, close_state);                                     \
  }                                                                                                \
  int zo_close_##kind(const char *name) {                                                          \
    return zo_close_##kind##_h(nullptr, name);                                                     \
  }                                                                                                \
  int zo_close_##kind##_hd(zo_handle_t *h) {                                                       \
    return zo_close_##kind##_h(h, nullptr);                                                        \
  }                                                                                                \
  int zo_close_##kind##_d(void) {                                                                  \
    return zo_close_##kind##_h(nullptr, nullptr);                                                  \
  }

extern "C" {

ZO_LEVEL_OPS(container, ZSS_OPEN_CONTAINER, ZSS_CLOSE_CONTAINER)
ZO_LEVEL_OPS(list, ZSS_OPEN_LIST, ZSS_CLOSE_LIST)
ZO_LEVEL_OPS(instance, ZSS_OPEN_INSTANCE, ZSS_CLOSE_INSTANCE)

int zo_open_marker_h(zo_handle_t *h, const char *name) {
  // Markers write nothing and bypass the table, so they can be opened in any state.
  h = zo_resolve(h);
  if (!h->zh_stack && zo_stack_ensure(h, 0) < 0) return -1;
  // Must come before the flags are read, so that the marker's copy includes a pending not-first.
  zo_apply_not_first(h);
  uint32_t flags = zo_top(h)->zs_flags & ZSF_MARKER_MASK;
  zo_push(h, ZSS_MARKER, flags, name);
  return 0;
}

int zo_open_marker(const char *name) {
  return zo_open_marker_h(nullptr, name);
}

int zo_close_marker_h(zo_handle_t *h, const char *name) {
  h = zo_resolve(h);
  // Without a stack there is no marker to close.
  if (!h->zh_stack) return 0;
  return zo_after_change(h, zo_close_search(h, ZSS_MARKER, name));
}

int zo_close_marker(const char *name) {
  return zo_close_marker_h(nullptr, name);
}

int zo_finish_h(zo_handle_t *h) {
  h = zo_resolve(h);
  // Levels left open are closed first, because the style's finish writes the end of the document
  // after them.
  if (!(h->zh_flags & ZOF_NO_CLOSE) && h->zh_stack) zo_close_to(h, 1);
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (ops->zso_finish) ops->zso_finish(h);
  // A closed document leaves the top frame fresh: the next document starts without a separator.
  if (h->zh_stack && h->zh_depth == 0) h->zh_stack[0].zs_flags = 0;
  return zo_flush_h(h);
}

int zo_finish(void) {
  return zo_finish_h(nullptr);
}
// An exit handler takes no arguments and returns nothing, so the result is dropped here.
void zo_finish_atexit(void) {
  zo_finish_h(nullptr);
}

} // extern "C"
