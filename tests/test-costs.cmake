# Run by ctest once the test lists are discovered. Tests of many seconds each (decoding every
# format, resampling against sox, whole inboxes, long recordings) get a cost, so that a
# parallel run starts them first instead of ending on one of them.
set(quillbay_long_tests
  AudioFile.DecodesEveryAcceptedFormatWithItsLengthAndRate
  Waveform.BarsOfAudioFilesAgreeWithAnIndependentDecode
  IngestRecordings.FilesEveryFormatOfAFullInboxOnce
  ConverterTest.FilesMatchSoxVeryHighQualityResampling
  AssetWriter.FragmentsComeEveryFiveSecondsAndEachStartsOnAKeyFrame
  AudioSourceFactoryTest.ConvertsOtherAudioIntoAPrivateTemporaryFile)
foreach(test IN LISTS quillbay_long_tests)
  set_tests_properties(${test} PROPERTIES COST 100)
endforeach()
