// What info reports of a card as JSON, also part of the report's page.
#ifndef FLASHLOG_INFO_JSON_H
#define FLASHLOG_INFO_JSON_H

#include <nlohmann/json.hpp>
#include <string>

#include "readout.h"

namespace flashlog::cli {

// info --json's document for `info` (read by flr_card_info_read or flr_card_record_read, whose
// findings the card still holds): every key in every state, null where the card holds nothing.
nlohmann::json infoJson(const std::string &device, const flr_card *card, const flr_card_info &info);

}  // namespace flashlog::cli

#endif  // FLASHLOG_INFO_JSON_H
