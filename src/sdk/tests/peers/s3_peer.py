#!/usr/bin/env python3
"""Independent S3 peer for the sdk tests, built on boto3.

Commands (endpoint is http://127.0.0.1:PORT):
  iam-setup ENDPOINT                      -> prints "ACCESS_KEY SECRET_KEY"
  put ENDPOINT AK SK BUCKET KEY FILE       upload FILE (multipart above 8 MiB)
  get ENDPOINT AK SK BUCKET KEY FILE       download into FILE
  head ENDPOINT AK SK BUCKET KEY           prints the ETag
  presign ENDPOINT AK SK BUCKET KEY METHOD EXPIRES EPOCH [CONTENT_TYPE]
                                           prints a presigned URL signed at EPOCH
"""
import datetime
import json
import sys

import boto3
from botocore.config import Config
from boto3.s3.transfer import TransferConfig


def client(service, endpoint, ak="unused", sk="unused", **extra):
    return boto3.client(
        service,
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id=ak,
        aws_secret_access_key=sk,
        config=Config(
            s3={"addressing_style": "path"},
            request_checksum_calculation="when_required",
            response_checksum_validation="when_required",
            retries={"max_attempts": 1},
            **extra,
        ),
    )


def iam_setup(endpoint):
    # The server lets the first four calls through unchecked; these are they.
    iam = client("iam", endpoint)
    iam.create_user(UserName="orvane-test")
    policy = iam.create_policy(
        PolicyName="orvane-test-all",
        PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}
        ),
    )
    iam.attach_user_policy(UserName="orvane-test", PolicyArn=policy["Policy"]["Arn"])
    key = iam.create_access_key(UserName="orvane-test")["AccessKey"]
    print(key["AccessKeyId"], key["SecretAccessKey"])


def main(argv):
    cmd = argv[1]
    if cmd == "iam-setup":
        iam_setup(argv[2])
        return 0
    endpoint, ak, sk, bucket, key = argv[2:7]
    s3 = client("s3", endpoint, ak, sk)
    tc = TransferConfig(multipart_threshold=8 * 1024 * 1024, multipart_chunksize=8 * 1024 * 1024)
    if cmd == "put":
        s3.upload_file(argv[7], bucket, key, Config=tc)
    elif cmd == "get":
        s3.download_file(bucket, key, argv[7], Config=tc)
    elif cmd == "presign":
        import botocore.auth

        method, expires, epoch = argv[7], int(argv[8]), int(argv[9])
        fixed = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).replace(tzinfo=None)
        botocore.auth.get_current_datetime = lambda *a, **k: fixed
        params = {"Bucket": bucket, "Key": key}
        if len(argv) > 10:
            params["ContentType"] = argv[10]
        op = "get_object" if method == "GET" else "put_object"
        s3v4 = client("s3", endpoint, ak, sk, signature_version="s3v4")
        print(s3v4.generate_presigned_url(op, Params=params, ExpiresIn=expires))
    elif cmd == "head":
        print(s3.head_object(Bucket=bucket, Key=key)["ETag"])
    else:
        print("unknown command", cmd, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
