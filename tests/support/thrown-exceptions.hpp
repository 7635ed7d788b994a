#pragma once
// Counts the exceptions thrown on the calling thread, for paths whose normal case must not
// throw (a missing file at a first start): each throw pages in unwind tables the process
// otherwise never reads. The count sees every throw made through the C++ runtime in this
// program, however it was caught.

namespace testsupport {

// Exceptions thrown on this thread since it started.
long exceptionsThrownOnThisThread();

// The throws made on this thread while it lives.
class ThrowCount {
public:
    ThrowCount() : start_(exceptionsThrownOnThisThread()) {}
    long thrown() const { return exceptionsThrownOnThisThread() - start_; }

private:
    long start_;
};

}  // namespace testsupport
