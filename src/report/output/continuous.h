// Folder src/report/output: the database tables of continuous reports.
// It may call the engine folders model, lists, fields, filter, definition,
// window, group, order, and the layers below the engine.
//
// Continuous-report database output: a continuous report's groups are
// appended to its result table (named by the job's report_table) and its
// period start to the date-index table of the same name followed by "_di",
// both created when missing (ENGINE=MyISAM, DEFAULT CHARSET=utf8mb4 whatever
// the database's default; the result table's comment names its job,
// "continuous report ID"):
//   `NAME` (date bigint not null, groupby text not null, one bigint column
//          per counter of the first level's summary: request_count,
//          request_allowed, request_denied, pages_count, pages_allowed,
//          pages_denied, files_count, files_allowed, files_denied,
//          online_time, input_bytes, output_bytes; index (date))
//   `NAME_di` (date bigint primary key)
// A row: the period start, the group key as text, the counters in row order.
// The name is checked before any statement and always backquoted, so it may
// hold any character the server takes there ("report-7.results").
#pragma once

#include <cstddef>
#include <string_view>

#include "src/report/group/group.h"

// True when name may be used as a continuous report's result table: what
// the server takes between backquotes, for the name and for the name
// followed by "_di": 1 to 61 characters of U+0001 to U+FFFF in UTF-8, no
// backquote, no white space at the end. Any other name never reaches SQL.
bool continuous_table_name_valid(const char *name);

// True when name, compared as given, is a table of the reporting database
// (sql/reporting.sql), such a table's name followed by "_di", or a name
// whose "_di" form is one: a continuous report never writes there.
bool continuous_table_reserved(std::string_view name);

// True when name may be used as a continuous report's result table on db's
// server: valid (continuous_table_name_valid) and not reserved, compared as
// the server compares table names (in lower case unless its
// lower_case_table_names is 0). False too when the server cannot be asked.
bool continuous_table_allowed(int db, const char *name);

// True when the tables name and name followed by "_di" are allowed
// (continuous_table_allowed), hold no rows of a job other than report_id
// that still exists (see group_write_db), and, where they exist, have the
// shape every continuous report's tables have: `date` bigint, `groupby`
// text, then only counter columns (bigint); `date` bigint alone in the
// date index. The start-up removal of an interrupted run's rows touches no
// other table.
bool continuous_tables_of_a_report(int db, const char *name, int report_id);

// The most bytes of one INSERT of a period's rows; a row longer than that
// is sent alone.
constexpr size_t kContinuousStatementBytes = 256 * 1024;

// How many times a period is written from its start when the database
// session is lost under one of its INSERTs, before the run fails (its
// next run writes the period).
constexpr int kContinuousRewrites = 3;

// Inserts the rows of one subtree on db: smaller keys, greater keys, then
// the node, as multi-row INSERTs. -1, or 0 at the first failed statement
// (rows already sent stay).
int group_write_db_recursive(GROUP_INDEX *i, REPORT *rep, int db);

// group_write_db (declared in src/report/group/group.h) is defined here: before
// anything is written, a table of the name that already exists must have
// the columns the report writes, else the run fails with its text ("Error
// 10423: (process) The table 'NAME' has other columns than the report
// writes"). A table holds one job's rows: the job that first writes it
// marks it (comment "continuous report ID"), and another job that exists
// is refused ("Error 10423: (process) The table 'NAME' holds the results
// of continuous report ID") before any row is touched; a table of no job
// that exists is taken over. The period is written whole or not at all: its rows of an
// earlier run of the same period are removed first, the date-index row is
// written last, and a write that fails removes the period's rows again.
// An INSERT is never sent twice: when the session is lost under one, or
// the server ends it early (ER_QUERY_INTERRUPTED), the period is written
// again from its start (kContinuousRewrites times at
// most, then the run fails with "Error 10423: (process) The database
// session was lost while writing to the table 'NAME'"), so each row is
// stored once.
// Texts that are not UTF-8 are stored with each stray byte as U+FFFD; keys
// equal once replaced are one row, their counters summed.
