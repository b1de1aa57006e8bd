/*
 * Turns the note packet and its two nested records into ordered JSON, and supplies the shapes
 * through which the nested records are read back. Writing runs from the outside in: the packet
 * calls the asset settings, which call the image host provider, and an absent record becomes null
 * at its level. Reading nests the same way, since the asset shape hands its provider node to the
 * provider shape. The key strings therefore appear twice, once per direction, and both places have
 * to change together.
 */
#include "desktop_shell/note_export/packet.hpp"

namespace vessa::desktop_shell {
namespace json = core::json;
using core::OrderedJson;

// Every key is written even when its value is absent, so a reader sees null instead of a missing
// key.
OrderedJson to_json(const DesktopImageHostProviderSetting& p) {
  OrderedJson out = OrderedJson::object();
  out["id"] = json::or_null(p.id);
  out["type"] = json::or_null(p.type);
  out["name"] = json::or_null(p.name);
  out["endpointUrl"] = json::or_null(p.endpoint_url);
  out["region"] = json::or_null(p.region);
  out["bucket"] = json::or_null(p.bucket);
  out["accessKeyId"] = json::or_null(p.access_key_id);
  // Keeps the key but drops the value, so the credential does not reach packet.json. The shape
  // below still reads this key, which makes a round trip lossy on purpose: a provider read with a
  // secret is written with null.
  out["secretAccessKey"] = nullptr;
  out["folderPath"] = json::or_null(p.folder_path);
  out["customDomain"] = json::or_null(p.custom_domain);
  out["isDefault"] = json::or_null(p.is_default);
  out["verified"] = json::or_null(p.verified);
  out["updatedAt"] = json::or_null(p.updated_at);
  return out;
}

OrderedJson to_json(const DesktopNotePacketAssetSettings& s) {
  OrderedJson out = OrderedJson::object();
  out["imageHandling"] = json::or_null(s.image_handling);
  out["referer"] = json::or_null(s.referer);
  out["assetFolder"] = json::or_null(s.asset_folder);
  // The provider is dereferenced only when present. Both branches must have the type OrderedJson,
  // hence the explicit wrapping of nullptr.
  out["provider"] = s.provider ? to_json(*s.provider) : OrderedJson(nullptr);
  return out;
}

// The order of the assignments is the order of the keys in the output, so a new key belongs where
// it should appear in the file. Plain strings and lists are written as they are, with an empty
// list giving [] and not null.
OrderedJson to_json(const DesktopNotePacketExportPayload& p) {
  OrderedJson out = OrderedJson::object();
  out["packetKind"] = p.packet_kind;
  out["title"] = p.title;
  out["markdown"] = p.markdown;
  out["vessaId"] = json::or_null(p.vessa_id);
  out["fileName"] = json::or_null(p.file_name);
  out["filenameTemplate"] = json::or_null(p.filename_template);
  out["frontmatterFormat"] = json::or_null(p.frontmatter_format);
  out["codeBlockStyle"] = json::or_null(p.code_block_style);
  out["imageHandling"] = json::or_null(p.image_handling);
  out["assetSettings"] = p.asset_settings ? to_json(*p.asset_settings) : OrderedJson(nullptr);
  out["assetErrors"] = p.asset_errors;
  out["sourceUrl"] = json::or_null(p.source_url);
  out["sourceLabel"] = json::or_null(p.source_label);
  out["tags"] = p.tags;
  out["canonicalUrl"] = json::or_null(p.canonical_url);
  out["workspaceId"] = json::or_null(p.workspace_id);
  out["workspaceName"] = json::or_null(p.workspace_name);
  out["workspacePathSnapshot"] = json::or_null(p.workspace_path_snapshot);
  out["targetSubdir"] = json::or_null(p.target_subdir);
  out["assetSubdir"] = json::or_null(p.asset_subdir);
  out["createdAt"] = json::or_null(p.created_at);
  out["updatedAt"] = json::or_null(p.updated_at);
  return out;
}

namespace {
// Builds a field reader for an optional flag from a pointer to member, so one template serves each
// such flag of a record. The last, empty function leaves the record untouched and reports no
// error, which is what lets the key be left out.
template <class R>
json::Field<R> opt_flag_field(std::string_view key, std::optional<bool> R::*member) {
  return {key,
          [member](R& record, const json::Node& node) -> core::Status {
            // Null clears the flag, which keeps "not stated" apart from an explicit false.
            if (node.kind == json::Node::Kind::Null) {
              (record.*member).reset();
              return {};
            }
            // A value that as_flag refuses fails the read with its error instead of counting as
            // false.
            auto value = json::as_flag(node);
            if (!value) return core::fail(value.error());
            record.*member = *value;
            return {};
          },
          [](R&) {}};
}
}  // namespace

// The shape is a function-local static: built on the first call, with thread-safe initialisation,
// and valid for the rest of the program, so callers may keep the reference.
const json::Shape<DesktopImageHostProviderSetting>& image_host_provider_shape() {
  using T = DesktopImageHostProviderSetting;
  static const json::Shape<T> shape{"DesktopImageHostProviderSetting",
                                    {
                                        json::opt_text_field("id", &T::id),
                                        json::opt_text_field("type", &T::type),
                                        json::opt_text_field("name", &T::name),
                                        json::opt_text_field("endpointUrl", &T::endpoint_url),
                                        json::opt_text_field("region", &T::region),
                                        json::opt_text_field("bucket", &T::bucket),
                                        json::opt_text_field("accessKeyId", &T::access_key_id),
                                        json::opt_text_field("secretAccessKey", &T::secret_access_key),
                                        json::opt_text_field("folderPath", &T::folder_path),
                                        json::opt_text_field("customDomain", &T::custom_domain),
                                        opt_flag_field("isDefault", &T::is_default),
                                        opt_flag_field("verified", &T::verified),
                                        json::opt_text_field("updatedAt", &T::updated_at),
                                    }};
  return shape;
}

// Three text fields use the ready-made helper. The provider needs a hand-written reader because it
// is a record of its own.
const json::Shape<DesktopNotePacketAssetSettings>& note_packet_asset_settings_shape() {
  using T = DesktopNotePacketAssetSettings;
  static const json::Shape<T> shape{
      "DesktopNotePacketAssetSettings",
      {
          json::opt_text_field("imageHandling", &T::image_handling),
          json::opt_text_field("referer", &T::referer),
          json::opt_text_field("assetFolder", &T::asset_folder),
          {"provider",
           [](T& record, const json::Node& node) -> core::Status {
             if (node.kind == json::Node::Kind::Null) return {};
             // Reads the nested object through its own shape. An error inside the provider fails
             // the whole settings record, and the member is assigned only after the nested read
             // succeeded.
             auto provider = json::read_record(node, image_host_provider_shape());
             if (!provider) return core::fail(provider.error());
             record.provider = std::move(*provider);
             return {};
           },
           [](T&) {}},
      }};
  return shape;
}

}  // namespace vessa::desktop_shell
