#include "lib/app_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace orvane {
namespace {

TEST(AppErrorTest, CodeNamesRoundTripAndDefaults) {
  int retryable = 0;
  std::vector<ErrorCode> credentials_failures;
  for (int i = 0; i < kErrorCodeCount; ++i) {
    auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_from_name(error_code_name(code)), code);
    retryable += error_code_default_retryable(code);
    if (is_credentials_failure(code)) credentials_failures.push_back(code);
  }
  EXPECT_EQ(retryable, 3);
  // Not MissingCredentials: no key was refused, none was sent.
  EXPECT_EQ(credentials_failures, (std::vector<ErrorCode>{ErrorCode::InvalidCredentials, ErrorCode::ExpiredCredentials}));
  EXPECT_EQ(error_code_name(ErrorCode::AccessDenied), "access_denied");
  EXPECT_EQ(error_code_diagnostic_name(ErrorCode::Internal), "Internal");
  EXPECT_EQ(error_code_name(ErrorCode::PathNotPermitted), "path_not_permitted");
}

TEST(AppErrorTest, ConstructorsRetryability) {
  EXPECT_TRUE(AppError::make(ErrorCode::Network, "x").retryable);
  EXPECT_FALSE(AppError::with_message(ErrorCode::Network, "x").retryable);
  EXPECT_FALSE(AppError::make(ErrorCode::Io, "x").retryable);
}

TEST(AppErrorTest, RecordWriterKeyOrder) {
  EXPECT_EQ(app_error_to_ordered_json(AppError::make(ErrorCode::Io, "m")).dump(),
            R"({"code":"io","message":"m","retryable":false})");
  EXPECT_EQ(app_error_to_ordered_json(AppError::full(ErrorCode::Timeout, "m", "d", true)).dump(),
            R"({"code":"timeout","message":"m","detail":"d","retryable":true})");
  auto value = app_error_to_value(AppError::full(ErrorCode::Timeout, "m", "d", true));
  EXPECT_EQ(value.dump(), R"({"code":"timeout","detail":"d","message":"m","retryable":true})");
  EXPECT_EQ(app_error_from_value(value), AppError::full(ErrorCode::Timeout, "m", "d", true));
}

TEST(AppErrorTest, RedactsAtConstruction) {
  auto error = AppError::full(ErrorCode::Service, "key AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE", false);
  EXPECT_EQ(error.message, "key AKIA****************");
  EXPECT_EQ(error.detail, "AKIA****************");
}

TEST(AppErrorTest, IoCategories) {
  struct Case {
    std::errc errc;
    ErrorCode code;
    bool retryable;
  } cases[] = {
      {std::errc::no_such_file_or_directory, ErrorCode::NotFound, false},
      {std::errc::permission_denied, ErrorCode::AccessDenied, false},
      {std::errc::operation_not_permitted, ErrorCode::AccessDenied, false},  // EPERM
      {std::errc::file_exists, ErrorCode::AlreadyExists, false},
      {std::errc::timed_out, ErrorCode::Timeout, true},
      {std::errc::directory_not_empty, ErrorCode::Io, false},
  };
  for (auto& c : cases) {
    auto error = app_error_from_io(std::make_error_code(c.errc));
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.retryable, c.retryable);
    EXPECT_TRUE(error.message.starts_with("File system error: "));
    EXPECT_FALSE(error.detail);
    // The errno form sorts alike.
    auto from_errno = app_error_from_errno(static_cast<int>(c.errc));
    EXPECT_EQ(from_errno.code, c.code) << from_errno.message;
    EXPECT_EQ(from_errno.retryable, c.retryable);
  }
  EXPECT_EQ(app_error_from_errno(ENOENT).message, "File system error: No such file or directory (os error 2)");
}

TEST(AppErrorTest, OtherConversions) {
  auto db = app_error_from_sqlite("UNIQUE constraint failed: profiles.id");
  EXPECT_EQ(db.code, ErrorCode::Database);
  EXPECT_EQ(db.message, "Local database error.");
  EXPECT_EQ(db.detail, "UNIQUE constraint failed: profiles.id");
  EXPECT_EQ(app_error_from_json("bad").message, "Invalid data: bad");
  auto store = app_error_from_credential_store(
      "save the credential", CredentialStoreError{CredentialStoreFailure::NoStorageAccess, "locked", "", 0});
  EXPECT_EQ(store.code, ErrorCode::CredentialStore);
  EXPECT_EQ(store.message, "Could not save the credential: access to the credential store was denied.");
  EXPECT_EQ(store.detail, "Couldn't access platform storage: locked");
  EXPECT_FALSE(store.retryable);
}

}  // namespace
}  // namespace orvane
