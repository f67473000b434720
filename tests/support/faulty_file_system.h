// A file-system object that fails one chosen operation of a run: before the
// real operation (nothing happened) or after it (it happened, but the caller
// is told it failed). It also records the operations in the order called.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "install/install_run.h"

namespace kolvex::testing {

struct FaultPlan {
  int failAt = -1;          // index of the operation to fail; -1: none
  bool afterInner = false;  // fail once the real operation has been done
  int number = kDiskFull;   // the error thrown
};

class FaultyFileSystem final : public FileSystemObject {
 public:
  struct State {
    FaultPlan plan;
    std::vector<std::string> calls;
    int failing = -1;
    std::function<void(size_t index)> onCall;  // told of each call as it starts

    void Before(const char* name) {
      if (onCall) onCall(calls.size());
      failing = static_cast<int>(calls.size()) == plan.failAt ? plan.failAt : -1;
      calls.emplace_back(name);
      if (failing >= 0 && !plan.afterInner) Throw(name);
    }
    void After() {
      if (failing >= 0 && plan.afterInner) Throw(calls.back().c_str());
    }
    [[noreturn]] void Throw(const char* name) {
      failing = -1;
      throw MakeError(plan.number, std::string("injected fault in ") + name);
    }
  };

  FaultyFileSystem(std::unique_ptr<FileSystemObject> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  bool FileExists(const GamePath& path) override {
    state_->Before("FileExists");
    bool result = inner_->FileExists(path);
    state_->After();
    return result;
  }
  bool FolderExists(const GamePath& path) override {
    state_->Before("FolderExists");
    bool result = inner_->FolderExists(path);
    state_->After();
    return result;
  }
  void CreateFolder(const GamePath& path) override {
    state_->Before("CreateFolder");
    inner_->CreateFolder(path);
    state_->After();
  }
  void CopyFile(const GamePath& source, const GamePath& destination) override {
    state_->Before("CopyFile");
    inner_->CopyFile(source, destination);
    state_->After();
  }
  std::unique_ptr<TextStream> OpenTextFile(const GamePath& path, IoMode mode, bool create) override {
    state_->Before("OpenTextFile");
    auto stream = std::make_unique<Stream>(inner_->OpenTextFile(path, mode, create), state_);
    state_->After();
    return stream;
  }
  TextFileFacts ScanTextFile(const GamePath& path, std::string_view line) override {
    state_->Before("ScanTextFile");
    TextFileFacts facts = inner_->ScanTextFile(path, line);
    state_->After();
    return facts;
  }
  void DiscardPartialCopy(const GamePath& folder) override {
    state_->Before("DiscardPartialCopy");
    inner_->DiscardPartialCopy(folder);
    state_->After();
  }

 private:
  class Stream final : public TextStream {
   public:
    Stream(std::unique_ptr<TextStream> inner, std::shared_ptr<State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}
    void writeline(std::string_view text) override {
      state_->Before("writeline");
      inner_->writeline(text);
      state_->After();
    }
    void Close() override {
      state_->Before("Close");
      inner_->Close();
      state_->After();
    }

   private:
    std::unique_ptr<TextStream> inner_;
    std::shared_ptr<State> state_;
  };

  std::unique_ptr<FileSystemObject> inner_;
  std::shared_ptr<State> state_;
};

// A factory for the install run that wraps the native file-system object.
inline FileSystemFactory Faulty(std::shared_ptr<FaultyFileSystem::State> state) {
  return [state] { return std::make_unique<FaultyFileSystem>(CreateNativeFileSystem(), state); };
}

}  // namespace kolvex::testing
