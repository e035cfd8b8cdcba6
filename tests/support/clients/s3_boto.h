// The start of the boto3 scripts of the S3 end-to-end tests: sys.argv[1:3]
// are the access key and secret; `s3` is a path-style client of the daemon on
// 127.0.0.1:2080 (its certificate is self-signed) that tries once, and
// code(fn) gives the S3 error code fn fails with, or None.
#pragma once

namespace pelmora::support {

inline constexpr const char* kBotoPrelude = R"PY(
import sys, json, urllib3
import boto3, botocore
from botocore.config import Config
urllib3.disable_warnings()
key, secret = sys.argv[1], sys.argv[2]
cfg = Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 1}, max_pool_connections=16)
s3 = boto3.client('s3', endpoint_url='https://127.0.0.1:2080', aws_access_key_id=key, aws_secret_access_key=secret,
                  region_name='us-east-1', verify=False, config=cfg)
def code(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response['Error']['Code']
    return None
)PY";

}  // namespace pelmora::support
