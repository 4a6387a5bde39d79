// The plug-in's own scriptable names: the only ones the bridge lets a page call or read.
#pragma once

#include <string>

namespace kestrova {
namespace bridge {

bool isPluginMethod(const std::string& name);
bool isPluginProperty(const std::string& name);
// Both lists as a JSON object {"methods": [...], "properties": [...]} for the page script.
std::string namesJson();

}  // namespace bridge
}  // namespace kestrova
