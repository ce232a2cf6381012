/*
 * Builds a recording's file name from its four name parts.
 */
#include "client/core/record.h"

#include "common/record_name.h"

std::wstring GetRecordFileName(const FILEINFO& record)
{
    return MakeRecordFileName(record.DeviceName, record.VendorID, record.UserID, record.CreateTime);
}
