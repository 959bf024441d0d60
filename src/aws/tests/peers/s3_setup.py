#!/usr/bin/env python3
"""Sets up bucket and object state the S3 operation tests read, with boto3 as
an independent client.

Usage: s3_setup.py COMMAND ENDPOINT AK SK BUCKET [ARGS...]
  versioning BUCKET                      enable versioning
  encryption BUCKET ALGO [KMS_KEY_ID]    set the default encryption (one rule)
  lock-bucket BUCKET                     create a bucket with object lock enabled
  put-locked BUCKET KEY MODE RETAIN      put a small object with retention and a legal hold
  tag BUCKET KEY K=V [K=V ...]           replace the object's tags
  tags BUCKET KEY                        print the object's tags as JSON pairs
  uploads BUCKET                         print the number of incomplete multipart uploads
"""
import datetime
import json
import sys

import boto3
from botocore.config import Config


def main(argv):
    cmd, endpoint, ak, sk, bucket = argv[1:6]
    args = argv[6:]
    s3 = boto3.client(
        "s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id=ak, aws_secret_access_key=sk,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
    if cmd == "versioning":
        s3.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})
    elif cmd == "encryption":
        rule = {"SSEAlgorithm": args[0]}
        if len(args) > 1:
            rule["KMSMasterKeyID"] = args[1]
        s3.put_bucket_encryption(Bucket=bucket, ServerSideEncryptionConfiguration={
            "Rules": [{"ApplyServerSideEncryptionByDefault": rule}]})
    elif cmd == "lock-bucket":
        s3.create_bucket(Bucket=bucket, ObjectLockEnabledForBucket=True)
    elif cmd == "put-locked":
        key, mode, retain = args
        s3.put_object(Bucket=bucket, Key=key, Body=b"locked", ObjectLockMode=mode,
                      ObjectLockRetainUntilDate=datetime.datetime.fromisoformat(retain),
                      ObjectLockLegalHoldStatus="ON")
    elif cmd == "tag":
        key = args[0]
        tags = [dict(zip(("Key", "Value"), a.split("=", 1))) for a in args[1:]]
        s3.put_object_tagging(Bucket=bucket, Key=key, Tagging={"TagSet": tags})
    elif cmd == "tags":
        out = s3.get_object_tagging(Bucket=bucket, Key=args[0])["TagSet"]
        print(json.dumps([[t["Key"], t["Value"]] for t in out]))
    elif cmd == "uploads":
        print(len(s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])))
    else:
        print("unknown command", cmd, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
