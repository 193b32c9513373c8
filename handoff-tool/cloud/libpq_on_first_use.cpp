// The libpq functions that the PostgreSQL store calls, each loading libpq on its first call. A
// program linked with these instead of libpq itself maps neither libpq nor what it needs (TLS,
// Kerberos, LDAP: some megabytes, and tens of milliseconds of start-up) unless it works on a
// PostgreSQL store. A function the store starts to call needs its line here; the link says which.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void cannotLoad(const char* what) {
    // As the system's loader does when a program's library is missing.
    std::fprintf(stderr, "clipvane-sync: the PostgreSQL store needs %s: %s\n", CV_LIBPQ_FILE, what ? what : "");
    std::_Exit(127);
}

void* library() {
    static void* const handle = [] {
        void* h = ::dlopen(CV_LIBPQ_FILE, RTLD_NOW | RTLD_LOCAL);
        if (!h) cannotLoad(::dlerror());
        return h;
    }();
    return handle;
}

template <class F>
F* real(const char* name) {
    void* f = ::dlsym(library(), name);
    if (!f) cannotLoad(::dlerror());
    return reinterpret_cast<F*>(f);
}

}  // namespace

extern "C" {
// NOLINTBEGIN(readability-identifier-naming): libpq's names.

void PQclear(PGresult* res) {
    static auto* const f = real<decltype(PQclear)>("PQclear");
    f(res);
}

PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values, int expandDbname) {
    static auto* const f = real<decltype(PQconnectdbParams)>("PQconnectdbParams");
    return f(keywords, values, expandDbname);
}

int PQconnectionNeedsPassword(const PGconn* conn) {
    static auto* const f = real<decltype(PQconnectionNeedsPassword)>("PQconnectionNeedsPassword");
    return f(conn);
}

int PQconnectionUsedPassword(const PGconn* conn) {
    static auto* const f = real<decltype(PQconnectionUsedPassword)>("PQconnectionUsedPassword");
    return f(conn);
}

void PQconninfoFree(PQconninfoOption* connOptions) {
    static auto* const f = real<decltype(PQconninfoFree)>("PQconninfoFree");
    f(connOptions);
}

PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
    static auto* const f = real<decltype(PQconninfoParse)>("PQconninfoParse");
    return f(conninfo, errmsg);
}

char* PQerrorMessage(const PGconn* conn) {
    static auto* const f = real<decltype(PQerrorMessage)>("PQerrorMessage");
    return f(conn);
}

PGresult* PQexec(PGconn* conn, const char* query) {
    static auto* const f = real<decltype(PQexec)>("PQexec");
    return f(conn, query);
}

PGresult* PQexecPrepared(PGconn* conn, const char* stmtName, int nParams, const char* const* paramValues,
                         const int* paramLengths, const int* paramFormats, int resultFormat) {
    static auto* const f = real<decltype(PQexecPrepared)>("PQexecPrepared");
    return f(conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat);
}

void PQfinish(PGconn* conn) {
    static auto* const f = real<decltype(PQfinish)>("PQfinish");
    f(conn);
}

int PQgetisnull(const PGresult* res, int tupNum, int fieldNum) {
    static auto* const f = real<decltype(PQgetisnull)>("PQgetisnull");
    return f(res, tupNum, fieldNum);
}

int PQgetlength(const PGresult* res, int tupNum, int fieldNum) {
    static auto* const f = real<decltype(PQgetlength)>("PQgetlength");
    return f(res, tupNum, fieldNum);
}

char* PQgetvalue(const PGresult* res, int tupNum, int fieldNum) {
    static auto* const f = real<decltype(PQgetvalue)>("PQgetvalue");
    return f(res, tupNum, fieldNum);
}

int PQntuples(const PGresult* res) {
    static auto* const f = real<decltype(PQntuples)>("PQntuples");
    return f(res);
}

PGresult* PQprepare(PGconn* conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes) {
    static auto* const f = real<decltype(PQprepare)>("PQprepare");
    return f(conn, stmtName, query, nParams, paramTypes);
}

char* PQresultErrorField(const PGresult* res, int fieldcode) {
    static auto* const f = real<decltype(PQresultErrorField)>("PQresultErrorField");
    return f(res, fieldcode);
}

char* PQresultErrorMessage(const PGresult* res) {
    static auto* const f = real<decltype(PQresultErrorMessage)>("PQresultErrorMessage");
    return f(res);
}

ExecStatusType PQresultStatus(const PGresult* res) {
    static auto* const f = real<decltype(PQresultStatus)>("PQresultStatus");
    return f(res);
}

PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
    static auto* const f = real<decltype(PQsetNoticeProcessor)>("PQsetNoticeProcessor");
    return f(conn, proc, arg);
}

ConnStatusType PQstatus(const PGconn* conn) {
    static auto* const f = real<decltype(PQstatus)>("PQstatus");
    return f(conn);
}

// NOLINTEND(readability-identifier-naming)
}  // extern "C"
