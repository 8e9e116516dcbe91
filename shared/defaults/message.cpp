/*
 * Decodes the message types from stored JSON. The three enums are read by exact name through their
 * name arrays, and the three records through json::read_record with required, optional or
 * defaulted field rules. Each record decoder fills a default-constructed value in place and lets
 * finish turn the read status into the value or the error.
 */
#include "shared/defaults/message.h"

#include <utility>

namespace defaults {
namespace {

// Returns the filled value only when the record read succeeded; otherwise the partly filled value
// is dropped and the error passes on unchanged.
template <class T>
std::expected<T, json::Error> finish(std::expected<void, json::Error> read, T value) {
  if (!read) return std::unexpected(std::move(read.error()));
  return value;
}

}  // namespace

std::expected<MessagePlacement, json::Error> json_decode(json::Node node,
                                                         std::type_identity<MessagePlacement>) {
  return json::read_enum<MessagePlacement>(node, "MessagePlacement", kMessagePlacementNames);
}

std::expected<NotificationType, json::Error> json_decode(json::Node node,
                                                         std::type_identity<NotificationType>) {
  return json::read_enum<NotificationType>(node, "NotificationType", kNotificationTypeNames);
}

std::expected<Activation, json::Error> json_decode(json::Node node,
                                                   std::type_identity<Activation>) {
  return json::read_enum<Activation>(node, "Activation", kActivationNames);
}

std::expected<Button, json::Error> json_decode(json::Node node, std::type_identity<Button>) {
  Button out;
  auto read = json::read_record(
      node, "Button",
      {json::required("text", out.text), json::required("actions", out.actions, read_action_list)});
  return finish(std::move(read), std::move(out));
}

std::expected<MessageConfiguration, json::Error> json_decode(
    json::Node node, std::type_identity<MessageConfiguration>) {
  MessageConfiguration out;
  auto read = json::read_record(
      node, "MessageConfiguration",
      {json::optional("texts", out.texts), json::optional("title", out.title),
       json::optional("cta_button", out.cta_button), json::optional("buttons", out.buttons),
       json::optional("actions", out.actions, read_action_list)});
  return finish(std::move(read), std::move(out));
}

std::expected<Message, json::Error> json_decode(json::Node node, std::type_identity<Message>) {
  Message out;
  auto read = json::read_record(node, "Message",
                                {json::required("id", out.id), json::required("type", out.type),
                                 json::optional("notificationType", out.notification_type),
                                 json::optional("activations", out.activations),
                                 json::required("configuration", out.configuration),
                                 json::defaulted("flags", out.flags, Flags{}, read_flags),
                                 json::optional("durationSeconds", out.duration_seconds)});
  return finish(std::move(read), std::move(out));
}

}  // namespace defaults
