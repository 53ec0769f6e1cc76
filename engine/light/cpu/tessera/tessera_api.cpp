// The le_tessera_ C entry points: thin forwarders over the members code.
// No exception leaves them; failures go to the caller's error buffer.
#include <climits>
#include <new>
#include <stdexcept>

#include "le/le_tessera.h"
#include "tessera/error_buffer.h"
#include "tessera/tessera_members.h"

struct le_tessera_carriage {
  le::TesseraCarriage carriage;
  std::string pathBuffer;  // what the last le_tessera_carriage_path returned
};

struct le_tessera_members {
  le::TesseraAttachInputs in;
  int32_t stamp[le::tessera::GeometryStamp::kFields] = {};
};

namespace {

const char kEmpty[] = "";

// A carriage that reports the bundle refused: default names, all four slots
// missing.
le::TesseraCarriage refusedCarriage() {
  le::TesseraCarriage c;
  for (int i = 0; i < le::tesseraSlotCount(); ++i) c.missing.emplace_back(le::tesseraSlotKeys()[i]);
  return c;
}

template <class T>
const T* dataOrNull(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

}  // namespace

extern "C" {

int le_tessera_slot_count(void) { return le::tesseraSlotCount(); }

const char* le_tessera_slot_key(int index) {
  return index >= 0 && index < le::tesseraSlotCount() ? le::tesseraSlotKeys()[index] : nullptr;
}

le_tessera_carriage* le_tessera_carriage_open(const char* bundle_dir) {
  if (!bundle_dir) return nullptr;
  auto* h = new (std::nothrow) le_tessera_carriage;
  if (!h) return nullptr;
  try {
    try {
      h->carriage = le::tesseraCarriage(bundle_dir);
    } catch (...) {
      h->carriage = refusedCarriage();
    }
  } catch (...) {
    delete h;
    return nullptr;
  }
  return h;
}

void le_tessera_carriage_close(le_tessera_carriage* c) { delete c; }

int le_tessera_carriage_complete(const le_tessera_carriage* c) { return c && c->carriage.complete ? 1 : 0; }

int le_tessera_carriage_declared(const le_tessera_carriage* c) { return c && c->carriage.declared ? 1 : 0; }

const char* le_tessera_carriage_path(le_tessera_carriage* c, const char* slot_key) {
  if (!c || !slot_key) return kEmpty;
  try {
    c->pathBuffer = c->carriage.path(slot_key);
  } catch (...) {
    c->pathBuffer.clear();
  }
  return c->pathBuffer.c_str();
}

int le_tessera_carriage_missing_count(const le_tessera_carriage* c) {
  return c ? static_cast<int>(c->carriage.missing.size()) : 0;
}

const char* le_tessera_carriage_missing(const le_tessera_carriage* c, int index) {
  if (!c || index < 0 || static_cast<size_t>(index) >= c->carriage.missing.size()) return nullptr;
  return c->carriage.missing[static_cast<size_t>(index)].c_str();
}

le_tessera_members* le_tessera_members_open(const char* bundle_dir, char* err, int err_len) {
  static const char fn[] = "le_tessera_members_open";
  if (!bundle_dir) {
    le::copyErrorText("le_tessera_members_open: null bundle_dir", err, err_len);
    return nullptr;
  }
  auto* h = new (std::nothrow) le_tessera_members;
  if (!h) {
    le::copyErrorText("le_tessera_members_open: out of memory", err, err_len);
    return nullptr;
  }
  const bool ok = le::reportFailures(fn, err, err_len, [&] {
    h->in = le::loadTesseraMembers(bundle_dir);
    // The byte count travels as an int.
    if (h->in.head_pt.size() > static_cast<size_t>(INT_MAX))
      throw std::runtime_error("le_tessera_members_open: the head weights member is over 2 GiB — refusing");
    le::tessera::stampToInts(h->in.geometry, h->stamp);
  });
  if (!ok) {
    delete h;
    return nullptr;
  }
  return h;
}

void le_tessera_members_close(le_tessera_members* m) { delete m; }

int le_tessera_members_n_donors(const le_tessera_members* m) { return m ? m->in.n_donors : 0; }

const double* le_tessera_members_cent(const le_tessera_members* m) { return m ? dataOrNull(m->in.cent) : nullptr; }

const double* le_tessera_members_c_canon(const le_tessera_members* m) { return m ? m->in.c_canon : nullptr; }

const double* le_tessera_members_aperture(const le_tessera_members* m) {
  return m ? dataOrNull(m->in.aperture) : nullptr;
}

const int32_t* le_tessera_members_stamp(const le_tessera_members* m) { return m ? m->stamp : nullptr; }

const uint8_t* le_tessera_members_head_pt(const le_tessera_members* m) {
  return m ? dataOrNull(m->in.head_pt) : nullptr;
}

int le_tessera_members_head_pt_len(const le_tessera_members* m) {
  return m ? static_cast<int>(m->in.head_pt.size()) : 0;
}

const char* le_tessera_members_head_json(const le_tessera_members* m) { return m ? m->in.head_json.c_str() : kEmpty; }

const char* le_tessera_members_manifest_json(const le_tessera_members* m) {
  return m ? m->in.manifest_json.c_str() : kEmpty;
}

const char* le_tessera_members_bank_track_path(const le_tessera_members* m) {
  return m ? m->in.bank_track_path.c_str() : kEmpty;
}

const char* le_tessera_members_bank_container(const le_tessera_members* m) {
  return m ? m->in.bank_container.c_str() : kEmpty;
}

const char* le_tessera_members_bank_codec(const le_tessera_members* m) { return m ? m->in.bank_codec.c_str() : kEmpty; }

const char* le_tessera_members_bank_pix_fmt(const le_tessera_members* m) {
  return m ? m->in.bank_pix_fmt.c_str() : kEmpty;
}

const char* le_tessera_members_bank_packing(const le_tessera_members* m) {
  return m ? m->in.bank_packing.c_str() : kEmpty;
}

int le_tessera_members_band_w(const le_tessera_members* m) { return m ? m->in.band_w : 0; }

int le_tessera_members_band_h(const le_tessera_members* m) { return m ? m->in.band_h : 0; }

int64_t le_tessera_members_band_bytes(const le_tessera_members* m) {
  if (!m) return 0;
  return int64_t{m->in.band_h} * m->in.n_donors * int64_t{m->in.band_w} * 3;
}

int le_tessera_members_reorder(const le_tessera_members* m, const uint8_t* src, uint8_t* dst, char* err,
                               int err_len) {
  if (!m || !src || !dst) {
    le::copyErrorText("le_tessera_members_reorder: null argument", err, err_len);
    return 1;
  }
  return le::reportFailures("le_tessera_members_reorder", err, err_len,
                            [&] { le::reorderTrackToDonor(m->in, src, dst); })
             ? 0
             : 1;
}

}  // extern "C"
