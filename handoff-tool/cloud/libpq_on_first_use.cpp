// The libpq functions that the PostgreSQL store calls, each loading libpq on its first call. A
// program linked with these instead of libpq itself maps neither libpq nor what it needs (TLS,
// Kerberos, LDAP: some megabytes, and tens of milliseconds of start-up) unless it works on a
// PostgreSQL store. A function the store starts to call needs its line here; the link says which.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <cstdlib>

namespace {

// Ends the tool with the status the system's loader gives a program whose library is missing. Its
// standard error is /dev/null (the tool writes nothing there), so the status is all that is told.
[[noreturn]] void cannotLoad() { std::_Exit(127); }

// Global, so that what libpq loads (OpenSSL) can be looked up in the process.
void* library() {
    static void* const handle = [] {
        void* h = ::dlopen(CV_LIBPQ_FILE, RTLD_NOW | RTLD_GLOBAL);
        if (!h) cannotLoad();
        return h;
    }();
    return handle;
}

template <class F>
F* real(const char* name) {
    void* f = ::dlsym(library(), name);
    if (!f) cannotLoad();
    return reinterpret_cast<F*>(f);
}

}  // namespace

// Each forwarder looks its function up once; the declaration in <libpq-fe.h> checks the signature.
#define CV_FORWARD(ret, name, params, args)                 \
    ret name params {                                       \
        static auto* const f = real<decltype(name)>(#name); \
        return f args;                                      \
    }

extern "C" {
// NOLINTBEGIN(readability-identifier-naming): libpq's names.
CV_FORWARD(void, PQclear, (PGresult * res), (res))
CV_FORWARD(PostgresPollingStatusType, PQconnectPoll, (PGconn * conn), (conn))
CV_FORWARD(PGconn*, PQconnectStartParams, (const char* const* keywords, const char* const* values, int expandDbname),
           (keywords, values, expandDbname))
CV_FORWARD(int, PQconnectionNeedsPassword, (const PGconn* conn), (conn))
CV_FORWARD(int, PQconnectionUsedPassword, (const PGconn* conn), (conn))
CV_FORWARD(PQconninfoOption*, PQconninfo, (PGconn * conn), (conn))
CV_FORWARD(void, PQconninfoFree, (PQconninfoOption * connOptions), (connOptions))
CV_FORWARD(PQconninfoOption*, PQconninfoParse, (const char* conninfo, char** errmsg), (conninfo, errmsg))
CV_FORWARD(int, PQconsumeInput, (PGconn * conn), (conn))
CV_FORWARD(char*, PQerrorMessage, (const PGconn* conn), (conn))
CV_FORWARD(void, PQfinish, (PGconn * conn), (conn))
CV_FORWARD(int, PQflush, (PGconn * conn), (conn))
CV_FORWARD(PGresult*, PQgetResult, (PGconn * conn), (conn))
CV_FORWARD(int, PQgetisnull, (const PGresult* res, int tupNum, int fieldNum), (res, tupNum, fieldNum))
CV_FORWARD(int, PQgetlength, (const PGresult* res, int tupNum, int fieldNum), (res, tupNum, fieldNum))
CV_FORWARD(char*, PQgetvalue, (const PGresult* res, int tupNum, int fieldNum), (res, tupNum, fieldNum))
CV_FORWARD(int, PQisBusy, (PGconn * conn), (conn))
CV_FORWARD(int, PQntuples, (const PGresult* res), (res))
CV_FORWARD(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode))
CV_FORWARD(char*, PQresultErrorMessage, (const PGresult* res), (res))
CV_FORWARD(ExecStatusType, PQresultStatus, (const PGresult* res), (res))
CV_FORWARD(int, PQsendPrepare,
           (PGconn * conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes),
           (conn, stmtName, query, nParams, paramTypes))
CV_FORWARD(int, PQsendQuery, (PGconn * conn, const char* query), (conn, query))
CV_FORWARD(int, PQsendQueryPrepared,
           (PGconn * conn, const char* stmtName, int nParams, const char* const* paramValues, const int* paramLengths,
            const int* paramFormats, int resultFormat),
           (conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat))
CV_FORWARD(PQnoticeProcessor, PQsetNoticeProcessor, (PGconn * conn, PQnoticeProcessor proc, void* arg),
           (conn, proc, arg))
CV_FORWARD(int, PQsetnonblocking, (PGconn * conn, int arg), (conn, arg))
CV_FORWARD(int, PQsocket, (const PGconn* conn), (conn))
CV_FORWARD(void*, PQsslStruct, (PGconn * conn, const char* struct_name), (conn, struct_name))
CV_FORWARD(ConnStatusType, PQstatus, (const PGconn* conn), (conn))
// NOLINTEND(readability-identifier-naming)
}
