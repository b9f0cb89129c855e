/*
 * Converts the sandbox identity from JSON to structs and back. decodeIdentity reads the members
 * through one ObjectReader and hands each port element to decodePort; the first failure ends the
 * decoding, so no half-filled Identity is returned. In the other direction the Identity writer
 * calls the list writer, which calls the PortInfo writer. The cache file is written by one side
 * and read by the other, so a member name has to change in both.
 */
#include "client/identity.h"

namespace travik::client {
namespace {

base::Result<PortInfo> decodePort(const boost::json::value& v) {
  PortInfo p;
  TRAVIK_TRY_ASSIGN(auto r, base::json::ObjectReader::from(v, "PortInfo"));
  TRAVIK_TRY(r.integer("port", p.Port));
  TRAVIK_TRY(r.string("url", p.URL));
  TRAVIK_TRY(r.boolean("public", p.Public));
  return p;
}

}  // namespace

// A member of another JSON type is an error and not treated as absent: `"createdAt": 5` fails the
// whole decoding.
base::Status decodeOptionalTime(const base::json::ObjectReader& r, std::string_view name,
                                std::optional<base::Timestamp>& out) {
  const boost::json::value* v = r.find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return base::Error("json: cannot unmarshal " + std::string(base::json::typeWord(*v)) + " into field " +
                       std::string(name) + " of type time");
  }
  TRAVIK_TRY_ASSIGN(out, base::parseRFC3339(std::string_view(v->get_string())));
  return {};
}

void writeJSON(base::json::Writer& w, const PortInfo& port) {
  w.beginObject();
  w.key("port");
  w.integer(port.Port);
  w.key("url");
  w.string(port.URL);
  w.key("public");
  w.boolean(port.Public);
  w.endObject();
}

void writeJSON(base::json::Writer& w, const std::vector<PortInfo>& ports) {
  w.beginArray();
  for (const PortInfo& p : ports) writeJSON(w, p);
  w.endArray();
}

void writeJSON(base::json::Writer& w, const Identity& id) {
  w.beginObject();
  w.key("id");
  w.string(id.ID);
  w.key("projectId");
  w.string(id.ProjectID);
  w.key("projectPath");
  w.string(id.ProjectPath);
  w.key("agencyId");
  w.string(id.AgencyID);
  w.key("state");
  w.string(id.State);
  w.key("createdAt");
  // An identity decoded without a creation time still holds the zero time here, and that is
  // written; the member is not left out.
  w.string(base::formatRFC3339(id.CreatedAt));
  w.key("ports");
  // null and an empty array stay distinct: nullopt is written as null, a list without ports as an
  // array with no elements, and decodeIdentity turns each back into the same state.
  if (id.Ports) {
    writeJSON(w, *id.Ports);
  } else {
    w.null();
  }
  w.endObject();
}

// A failure here also matters to the cache: loadIdentityFromDisk deletes the file when its content
// does not decode.
base::Result<Identity> decodeIdentity(std::string_view body) {
  TRAVIK_TRY_ASSIGN(auto value, base::json::parseFirst(body));
  TRAVIK_TRY_ASSIGN(auto r, base::json::ObjectReader::from(value, "Identity"));
  Identity id;
  TRAVIK_TRY(r.string("id", id.ID));
  TRAVIK_TRY(r.string("projectId", id.ProjectID));
  TRAVIK_TRY(r.string("projectPath", id.ProjectPath));
  TRAVIK_TRY(r.string("agencyId", id.AgencyID));
  TRAVIK_TRY(r.string("state", id.State));
  std::optional<base::Timestamp> createdAt;
  TRAVIK_TRY(decodeOptionalTime(r, "createdAt", createdAt));
  if (createdAt) id.CreatedAt = *createdAt;
  // Absent and null both leave Ports as nullopt; an empty array gives a list that is present but
  // empty.
  if (const boost::json::value* ports = r.find("ports"); ports != nullptr && !ports->is_null()) {
    if (!ports->is_array()) {
      return base::Error("json: cannot unmarshal " + std::string(base::json::typeWord(*ports)) +
                         " into field Identity.ports of type []PortInfo");
    }
    std::vector<PortInfo> list;
    for (const boost::json::value& p : ports->get_array()) {
      // One malformed port fails the whole identity, so a caller never gets a shortened list.
      TRAVIK_TRY_ASSIGN(PortInfo info, decodePort(p));
      list.push_back(std::move(info));
    }
    id.Ports = std::move(list);
  }
  return id;
}

}  // namespace travik::client
