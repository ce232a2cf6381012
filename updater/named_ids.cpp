/*
 * Maps each control name of the updater's layouts to its numeric id. The entries stay sorted by
 * name, and the header's control ids repeat the numbers given here.
 */
#include "updater/named_ids.h"

const SOUI::TNAMEDVALUE<int> kUpdaterNamedIds[kUpdaterNamedIdCount] = {
    {L"_name_start", 65535},         {L"btn_after", 65540},          {L"btn_close", 65537},
    {L"btn_enter", 65548},           {L"btn_update", 65541},         {L"msgtext", 65549},
    {L"panel_check", 65536},         {L"panel_success", 65546},      {L"panel_update", 65542},
    {L"text_update_content", 65544}, {L"text_update_readme", 65539}, {L"text_update_success", 65547},
    {L"text_update_title", 65543},   {L"text_version", 65538},       {L"update_process", 65545},
};
