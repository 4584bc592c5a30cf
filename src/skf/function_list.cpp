// SKF_GetFuncList: the exported function list. An export that is not in this build yet has a null
// entry.
#include "skf/export_call.hpp"

namespace {

SKF_FUNCLIST make_function_list() noexcept {
  SKF_FUNCLIST list{};
  list.version = {1, 1};
  list.SKF_WaitForDevEvent = SKF_WaitForDevEvent;
  list.SKF_CancelWaitForDevEvent = SKF_CancelWaitForDevEvent;
  list.SKF_EnumDev = SKF_EnumDev;
  list.SKF_ConnectDev = SKF_ConnectDev;
  list.SKF_DisconnectDev = SKF_DisconnectDev;
  list.SKF_GetDevState = SKF_GetDevState;
  list.SKF_SetLabel = SKF_SetLabel;
  list.SKF_GetDevInfo = SKF_GetDevInfo;
  list.SKF_LockDev = SKF_LockDev;
  list.SKF_UnlockDev = SKF_UnlockDev;
  list.SKF_Transmit = SKF_Transmit;
  list.SKF_ChangeDevAuthKey = SKF_ChangeDevAuthKey;
  list.SKF_DevAuth = SKF_DevAuth;
  list.SKF_ChangePIN = SKF_ChangePIN;
  list.SKF_GetPINInfo = SKF_GetPINInfo;
  list.SKF_VerifyPIN = SKF_VerifyPIN;
  list.SKF_UnblockPIN = SKF_UnblockPIN;
  list.SKF_ClearSecureState = SKF_ClearSecureState;
  list.SKF_CreateApplication = SKF_CreateApplication;
  list.SKF_EnumApplication = SKF_EnumApplication;
  list.SKF_DeleteApplication = SKF_DeleteApplication;
  list.SKF_OpenApplication = SKF_OpenApplication;
  list.SKF_CloseApplication = SKF_CloseApplication;
  list.SKF_CreateFile = SKF_CreateFile;
  list.SKF_DeleteFile = SKF_DeleteFile;
  list.SKF_EnumFiles = SKF_EnumFiles;
  list.SKF_GetFileInfo = SKF_GetFileInfo;
  list.SKF_ReadFile = SKF_ReadFile;
  list.SKF_WriteFile = SKF_WriteFile;
  list.SKF_CreateContainer = SKF_CreateContainer;
  list.SKF_DeleteContainer = SKF_DeleteContainer;
  list.SKF_OpenContainer = SKF_OpenContainer;
  list.SKF_CloseContainer = SKF_CloseContainer;
  list.SKF_EnumContainer = SKF_EnumContainer;
  list.SKF_GetContainerType = SKF_GetContainerType;
  list.SKF_ImportCertificate = SKF_ImportCertificate;
  list.SKF_ExportCertificate = SKF_ExportCertificate;
  list.SKF_GenRandom = SKF_GenRandom;
  list.SKF_GenExtRSAKey = SKF_GenExtRSAKey;
  list.SKF_GenRSAKeyPair = SKF_GenRSAKeyPair;
  list.SKF_ImportRSAKeyPair = SKF_ImportRSAKeyPair;
  list.SKF_RSASignData = SKF_RSASignData;
  list.SKF_RSAVerify = SKF_RSAVerify;
  list.SKF_RSAExportSessionKey = SKF_RSAExportSessionKey;
  list.SKF_ExtRSAPubKeyOperation = SKF_ExtRSAPubKeyOperation;
  list.SKF_ExtRSAPriKeyOperation = SKF_ExtRSAPriKeyOperation;
  list.SKF_GenECCKeyPair = SKF_GenECCKeyPair;
  list.SKF_ImportECCKeyPair = SKF_ImportECCKeyPair;
  list.SKF_ECCSignData = SKF_ECCSignData;
  list.SKF_ECCVerify = SKF_ECCVerify;
  list.SKF_ECCExportSessionKey = SKF_ECCExportSessionKey;
  list.SKF_ExtECCEncrypt = SKF_ExtECCEncrypt;
  list.SKF_ExtECCDecrypt = SKF_ExtECCDecrypt;
  list.SKF_ExtECCSign = SKF_ExtECCSign;
  list.SKF_ExtECCVerify = SKF_ExtECCVerify;
  list.SKF_GenerateAgreementDataWithECC = SKF_GenerateAgreementDataWithECC;
  list.SKF_GenerateAgreementDataAndKeyWithECC = SKF_GenerateAgreementDataAndKeyWithECC;
  list.SKF_GenerateKeyWithECC = SKF_GenerateKeyWithECC;
  list.SKF_ExportPublicKey = SKF_ExportPublicKey;
  list.SKF_ImportSessionKey = SKF_ImportSessionKey;
  list.SKF_SetSymmKey = SKF_SetSymmKey;
  list.SKF_EncryptInit = SKF_EncryptInit;
  list.SKF_EncryptUpdate = SKF_EncryptUpdate;
  list.SKF_EncryptFinal = SKF_EncryptFinal;
  list.SKF_Encrypt = SKF_Encrypt;
  list.SKF_DecryptInit = SKF_DecryptInit;
  list.SKF_DecryptUpdate = SKF_DecryptUpdate;
  list.SKF_DecryptFinal = SKF_DecryptFinal;
  list.SKF_Decrypt = SKF_Decrypt;
  list.SKF_DigestInit = SKF_DigestInit;
  list.SKF_DigestUpdate = SKF_DigestUpdate;
  list.SKF_DigestFinal = SKF_DigestFinal;
  list.SKF_Digest = SKF_Digest;
  list.SKF_MacInit = SKF_MacInit;
  list.SKF_MacUpdate = SKF_MacUpdate;
  list.SKF_MacFinal = SKF_MacFinal;
  list.SKF_Mac = SKF_Mac;
  list.SKF_CloseHandle = SKF_CloseHandle;
  list.V_GenerateKey = V_GenerateKey;
  list.V_ECCExportSessionKeyByHandle = V_ECCExportSessionKeyByHandle;
  list.V_RSAExportSessionKeyByHandle = V_RSAExportSessionKeyByHandle;
  list.V_ECCPrvKeyDecrypt = V_ECCPrvKeyDecrypt;
  list.V_RSAPrvKeyDecrypt = V_RSAPrvKeyDecrypt;
  list.V_ImportKeyPair = V_ImportKeyPair;
  list.V_Cipher = V_Cipher;
  list.V_Control = V_Control;
  return list;
}

SKF_FUNCLIST g_function_list = make_function_list();

}  // namespace

ULONG DEVAPI SKF_GetFuncList(SKF_FUNCLIST** ppFuncList) {
  if (!ppFuncList) return SAR_INVALIDPARAMERR;
  *ppFuncList = &g_function_list;
  return SAR_OK;
}
