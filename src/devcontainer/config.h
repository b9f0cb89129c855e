// The parts of a project's devcontainer.json that the sandbox acts on.
//
// LoadConfig reads <project>/.devcontainer.json, or else
// <project>/.devcontainer/devcontainer.json, as strict JSON (no comments, no trailing
// commas) and turns each lifecycle command into an ordered list of named tasks:
//   "cmd"                 one task "<kind>-default" running sh -c cmd
//   ["prog", "arg"]       one task "<kind>-default" running the vector (no shell); [] none
//   {"web": ..., ...}     one task per member, in file order, duplicates kept; each value
//                         a string (sh -c) or an array (the vector, possibly empty)
//   null or absent        no tasks
// forwardPorts elements are integers or strings ("5432", "db:5432"), each 1..65535.
// customizations.travik.postStartCommand.<task>.waitForPostCreate overrides the wait
// flag, which is true by default on every post-start task.
//
// Keys of the document and of the customization entries match exactly, else without
// regard to letter case; task names match exactly. A project without a devcontainer
// file, or with an empty one, has an empty Config. Any error makes the whole file
// unusable: errors name the key and task at fault ("postStartCommand: task \"web\":
// value must be a string or array, got \"5\"").
//
// Pure apart from reading the file; safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace travik::devcontainer {

struct Task {
  std::string Name;
  // Args[0] is the program, looked up on the search path when it has no slash.
  std::vector<std::string> Args;
  // Post-start tasks only: hold the task back while setup (post-create) is running.
  bool WaitForPostCreate = false;

  bool operator==(const Task&) const = default;
};

struct Config {
  std::vector<Task> UpdateContentCommand;
  std::vector<Task> PostCreateCommand;
  std::vector<Task> PostStartCommand;
  std::vector<int> ForwardPorts;  // in file order, duplicates kept

  bool operator==(const Config&) const = default;
};

base::Result<Config> LoadConfig(const std::string& projectPath);

}  // namespace travik::devcontainer
