#pragma once
// The message handlers and command callbacks of the decoder (registered in the message table).
// Every handler gets the connection and the message body (type byte and length removed); a body
// it finds malformed goes to setCorrupted. The body is a view, valid for the call only: it points
// into the captured packet when the message lies inside one.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zr::agents::proto::pgsql {

class PostgreSQLConnectionState;
class QueryEvent;
using Payload = std::span<const uint8_t>;

// Start-up and authentication.
void request_MagicStuff(PostgreSQLConnectionState& s, Payload p);
void response_AuthenticationRequest(PostgreSQLConnectionState& s, Payload p);
void request_PasswordMessage(PostgreSQLConnectionState& s, Payload p);
void request_Terminate(PostgreSQLConnectionState& s, Payload p);
void response_ParameterStatus(PostgreSQLConnectionState& s, Payload p);
void response_BackendKeyData(PostgreSQLConnectionState& s, Payload p);
bool request_StartupMessage_ErrorCallback(PostgreSQLConnectionState& s, std::string_view code,
                                          std::string_view severity, std::string_view message);
// The text cut before its first character outside '0' to '9' (server_version parts).
std::string trimRightNonDigit(std::string_view s);

// Errors and notices.
void response_ErrorResponse(PostgreSQLConnectionState& s, Payload p);
void response_NoticeResponse(PostgreSQLConnectionState& s, Payload p);

// Simple query protocol and shared responses.
void request_Query(PostgreSQLConnectionState& s, Payload p);
void request_FunctionCall(PostgreSQLConnectionState& s, Payload p);
void request_CopyDone(PostgreSQLConnectionState& s, Payload p);
void request_Flush(PostgreSQLConnectionState& s, Payload p);
void response_CommandComplete(PostgreSQLConnectionState& s, Payload p);
void response_ReadyForQuery(PostgreSQLConnectionState& s, Payload p);
void response_EmptyQueryResponse(PostgreSQLConnectionState& s, Payload p);
void response_RowDescription(PostgreSQLConnectionState& s, Payload p);
void response_DataRow(PostgreSQLConnectionState& s, Payload p);
void response_CopyData(PostgreSQLConnectionState& s, Payload p);
void response_FunctionCallResponse(PostgreSQLConnectionState& s, Payload p);
void response_NotificationResponse(PostgreSQLConnectionState& s, Payload p);
bool request_Query_ErrorCallback(PostgreSQLConnectionState& s, std::string_view code, std::string_view severity,
                                 std::string_view message);
void request_Query_SuccessCallback(PostgreSQLConnectionState& s, std::string_view tag);
bool request_FunctionCall_ErrorCallback(PostgreSQLConnectionState& s, std::string_view code, std::string_view severity,
                                        std::string_view message);
void request_FunctionCall_SuccessCallback(PostgreSQLConnectionState& s, std::string_view tag);
// The statement text rule of Query and Parse, over the copy of the text the event took before the
// statement was digested in place: withheld when text capture is off or it may hold a password.
void applyStatementText(QueryEvent& e, bool captureText);

// Extended query protocol.
void request_Parse(PostgreSQLConnectionState& s, Payload p);
void request_Bind(PostgreSQLConnectionState& s, Payload p);
void request_Execute(PostgreSQLConnectionState& s, Payload p);
void request_Close(PostgreSQLConnectionState& s, Payload p);
void request_Sync(PostgreSQLConnectionState& s, Payload p);
void response_ParseComplete(PostgreSQLConnectionState& s, Payload p);
void response_PortalSuspended(PostgreSQLConnectionState& s, Payload p);
bool request_Parse_ErrorCallback(PostgreSQLConnectionState& s, std::string_view code, std::string_view severity,
                                 std::string_view message);
void request_Parse_SuccessCallback(PostgreSQLConnectionState& s, std::string_view tag);
bool request_Execute_ErrorCallback(PostgreSQLConnectionState& s, std::string_view code, std::string_view severity,
                                   std::string_view message);
void request_Execute_SuccessCallback(PostgreSQLConnectionState& s, std::string_view tag);

}  // namespace zr::agents::proto::pgsql
