#!/usr/bin/env python3
"""Prepares the shared moto server (auth checks on) for the connection test:
a bucket made with the allow-all user, and a second IAM user whose policy
allows everything but listing the buckets. Prints that user's
"ACCESS_KEY SECRET_KEY".

  moto_setup.py ENDPOINT ACCESS_KEY SECRET_KEY BUCKET USER_NAME
"""
import json
import sys

import boto3
from botocore.config import Config


def client(service, endpoint, ak, sk):
    return boto3.client(service, endpoint_url=endpoint, region_name="us-east-1",
                        aws_access_key_id=ak, aws_secret_access_key=sk,
                        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


def main(endpoint, ak, sk, bucket, user):
    client("s3", endpoint, ak, sk).create_bucket(Bucket=bucket)
    iam = client("iam", endpoint, ak, sk)
    iam.create_user(UserName=user)
    iam.put_user_policy(UserName=user, PolicyName="no-bucket-list", PolicyDocument=json.dumps({
        "Version": "2012-10-17",
        "Statement": [
            {"Effect": "Allow", "Action": "*", "Resource": "*"},
            {"Effect": "Deny", "Action": "s3:ListAllMyBuckets", "Resource": "*"},
        ],
    }))
    key = iam.create_access_key(UserName=user)["AccessKey"]
    print(key["AccessKeyId"], key["SecretAccessKey"])


if __name__ == "__main__":
    main(*sys.argv[1:6])
